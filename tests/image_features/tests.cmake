target_link_libraries(test_image_features PRIVATE pw_image_features pw_scanner pw_test_support)
# Real photos come from a Debian package at test time, unpacked into the build tree.
add_test(NAME image_features_samples
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/fetch-samples ${CMAKE_BINARY_DIR}/samples)
set_tests_properties(image_features_samples PROPERTIES FIXTURES_SETUP pw_samples
                     FIXTURES_REQUIRED pw_test_models TIMEOUT 300)
gtest_discover_tests(test_image_features DISCOVERY_TIMEOUT 60
    # One fixture: list-valued properties do not survive test discovery (the samples fixture
    # itself waits for the generated models).
    PROPERTIES FIXTURES_REQUIRED pw_samples)
