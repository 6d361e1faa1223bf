if(TARGET test_lib)
    target_link_libraries(test_lib PRIVATE pw_lib pw_test_support)
    # Exported symbols give readable frames in the crash reports the tests write.
    set_target_properties(test_lib PROPERTIES ENABLE_EXPORTS ON)
    # Suites named *Slow run longer than the rest and carry the `slow` label.
    gtest_discover_tests(test_lib DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Slow.*")
    gtest_discover_tests(test_lib DISCOVERY_TIMEOUT 60 TEST_FILTER "*Slow.*"
                         PROPERTIES LABELS slow)
endif()
