if(TARGET test_platform)
    target_link_libraries(test_platform PRIVATE pw_platform pw_test_support)
    gtest_discover_tests(test_platform DISCOVERY_TIMEOUT 60)
endif()
