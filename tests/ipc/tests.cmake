if(TARGET test_ipc)
    target_link_libraries(test_ipc PRIVATE pw_ipc)
    gtest_discover_tests(test_ipc DISCOVERY_TIMEOUT 60)
endif()
