target_link_libraries(test_audio_print PRIVATE pw_audio_print pw_clustering pw_video pw_platform
                                               pw_test_support)
# Debian's sound packages come at test time, unpacked into the build tree.
add_test(NAME audio_print_sounds
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/fetch-sounds ${CMAKE_BINARY_DIR}/sounds)
set_tests_properties(audio_print_sounds PROPERTIES FIXTURES_SETUP pw_sounds TIMEOUT 300)
gtest_discover_tests(test_audio_print DISCOVERY_TIMEOUT 60
    PROPERTIES FIXTURES_REQUIRED pw_sounds)
