if(TARGET test_commands)
    # The HLS commands' tests play through a real media server and share the video tests' fixtures.
    target_sources(test_commands PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../video/video_fixtures.cpp)
    target_link_libraries(test_commands PRIVATE pw_commands pw_media_server pw_test_app_support PkgConfig::LIBZIP ZLIB::ZLIB)
    gtest_discover_tests(test_commands DISCOVERY_TIMEOUT 60)
endif()
