if(TARGET test_video)
    target_link_libraries(test_video PRIVATE pw_video pw_test_support)
    gtest_discover_tests(test_video DISCOVERY_TIMEOUT 60)
endif()
