if(TARGET test_scripts)
    target_link_libraries(test_scripts PRIVATE pw_test_support)
    gtest_discover_tests(test_scripts DISCOVERY_TIMEOUT 60)
endif()
