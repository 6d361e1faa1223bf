# Shell tests: the asset endpoint runs headless; the WindowShell suite drives the
# real window of a small test application under its own Xvfb.
include(embed_assets)
pairwick_embed_assets(TARGET pw_shell_test_page FUNCTION pairwick::test_page_assets
                      DIR ${CMAKE_CURRENT_LIST_DIR}/test_page)
add_executable(shell_test_app ${CMAKE_CURRENT_LIST_DIR}/test_app/main.cc)
target_link_libraries(shell_test_app PRIVATE pw_shell pw_shell_test_page)
# The desktop's settings portal, for the colour-scheme tests here and the page's real-window test.
add_executable(portal_stand_in ${CMAKE_CURRENT_LIST_DIR}/portal_stand_in/main.cc)
target_link_libraries(portal_stand_in PRIVATE PkgConfig::GIO)

# The flood test runs the scan's real walk under the endpoint's load.
target_link_libraries(test_shell PRIVATE pw_shell pw_scanner pw_video pw_test_support CURL::libcurl)
target_compile_definitions(test_shell PRIVATE SHELL_TEST_APP="$<TARGET_FILE:shell_test_app>"
                           PORTAL_STAND_IN="$<TARGET_FILE:portal_stand_in>"
                           PAIRWICK_AUTOMATION=$<BOOL:${PAIRWICK_AUTOMATION}>)
add_dependencies(test_shell shell_test_app portal_stand_in)
gtest_discover_tests(test_shell TEST_FILTER "-WindowShell.*" DISCOVERY_TIMEOUT 60)
gtest_discover_tests(test_shell TEST_FILTER "WindowShell.*" DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS window TIMEOUT 180 RUN_SERIAL TRUE)
