# The real `pairwick` executable under an Xvfb of the test's own; window tests run one at a
# time, since several X servers and WebKit processes at once made starts fail under load.
if(TARGET test_app)
    find_package(X11 REQUIRED)
    target_link_libraries(test_app PRIVATE pw_shell pw_test_support SQLite::SQLite3 X11::X11)
    target_compile_definitions(test_app PRIVATE PAIRWICK_APP="$<TARGET_FILE:pairwick>")
    add_dependencies(test_app pairwick)
    gtest_discover_tests(test_app DISCOVERY_TIMEOUT 60 PROPERTIES LABELS window TIMEOUT 120 RUN_SERIAL TRUE)
endif()
