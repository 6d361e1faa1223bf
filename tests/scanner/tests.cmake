if(TARGET test_scanner)
    target_link_libraries(test_scanner PRIVATE pw_scanner pw_db pw_test_app_support)
    gtest_discover_tests(test_scanner DISCOVERY_TIMEOUT 60
        # One fixture: list-valued properties do not survive test discovery (the samples
        # fixture itself waits for the generated models).
        PROPERTIES FIXTURES_REQUIRED pw_samples)
endif()
if(TARGET test_scanner)
    # The scan driver's tests run the real photo pipeline on generated models and sample photos.
    target_include_directories(test_scanner PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
    target_link_libraries(test_scanner PRIVATE pw_image_features pw_clustering pw_onnx_engine)
endif()
if(TARGET test_scanner)
    # The prewarm hand-off's test watches the encodes through the ffmpeg stand-in of the video tests.
    target_sources(test_scanner PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../video/video_fixtures.cpp)
    target_link_libraries(test_scanner PRIVATE pw_video)
endif()
