# ApplicationRun starts the real `pairwick` executable under an Xvfb of the test's own; window
# tests run one at a time, since several X servers and WebKit processes at once made starts fail
# under load. Suites named *Slow run longer than the rest and carry the `slow` label.
if(TARGET test_app)
    find_package(X11 REQUIRED)
    target_link_libraries(test_app PRIVATE pw_app pw_test_support SQLite::SQLite3 X11::X11)
    target_compile_definitions(test_app PRIVATE PAIRWICK_APP="$<TARGET_FILE:pairwick>")
    # Exported symbols give readable frames in the crash reports the tests write.
    set_target_properties(test_app PROPERTIES ENABLE_EXPORTS ON)
    add_dependencies(test_app pairwick)
    gtest_discover_tests(test_app DISCOVERY_TIMEOUT 60 TEST_FILTER "-ApplicationRun.*:*Slow.*")
    gtest_discover_tests(test_app DISCOVERY_TIMEOUT 60 TEST_FILTER "*Slow.*"
                         PROPERTIES LABELS slow)
    gtest_discover_tests(test_app DISCOVERY_TIMEOUT 60 TEST_FILTER "ApplicationRun.*"
                         PROPERTIES LABELS window TIMEOUT 300 RUN_SERIAL TRUE)
endif()
