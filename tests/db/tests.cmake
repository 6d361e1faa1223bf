if(TARGET test_db)
    target_link_libraries(test_db PRIVATE pw_db)
    gtest_discover_tests(test_db DISCOVERY_TIMEOUT 60)
endif()
