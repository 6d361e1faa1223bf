if(TARGET test_scanner)
    target_link_libraries(test_scanner PRIVATE pw_scanner pw_db)
    gtest_discover_tests(test_scanner DISCOVERY_TIMEOUT 60)
endif()
