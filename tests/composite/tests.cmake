if(TARGET test_composite)
    # The stand-in ffmpeg and the clips of the video tests.
    target_sources(test_composite PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../video/video_fixtures.cpp)
    target_include_directories(test_composite PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../video)
    target_link_libraries(test_composite PRIVATE pw_composite pw_media_server pw_test_support)
    gtest_discover_tests(test_composite DISCOVERY_TIMEOUT 60)
endif()
