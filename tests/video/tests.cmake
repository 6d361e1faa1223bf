if(TARGET test_video)
    target_link_libraries(test_video PRIVATE pw_video pw_test_support)
    # The sample-frame tests embed frames with the generated models.
    target_include_directories(test_video PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
    gtest_discover_tests(test_video DISCOVERY_TIMEOUT 60
        PROPERTIES FIXTURES_REQUIRED pw_test_models)
endif()
