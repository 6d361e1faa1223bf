if(TARGET test_commands)
    target_link_libraries(test_commands PRIVATE pw_commands pw_media_server pw_test_app_support PkgConfig::LIBZIP ZLIB::ZLIB)
    gtest_discover_tests(test_commands DISCOVERY_TIMEOUT 60)
endif()
