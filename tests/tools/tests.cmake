if(TARGET test_tools)
    target_link_libraries(test_tools PRIVATE pw_db pw_commands pw_test_support tessil)
    add_dependencies(test_tools pairwick-ipc)
    target_compile_definitions(test_tools PRIVATE PAIRWICK_IPC_BINARY="$<TARGET_FILE:pairwick-ipc>")
    # A scan through the harness runs on the generated models.
    gtest_discover_tests(test_tools DISCOVERY_TIMEOUT 60
        PROPERTIES FIXTURES_REQUIRED pw_test_models
                   ENVIRONMENT "PAIRWICK_TEST_MODELS=${CMAKE_BINARY_DIR}/test-models")
endif()
