if(TARGET test_db)
    target_link_libraries(test_db PRIVATE pw_db pw_test_support)
    gtest_discover_tests(test_db DISCOVERY_TIMEOUT 60)
endif()
