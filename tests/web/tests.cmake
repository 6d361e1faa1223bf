# The page's own tests (web/): Vitest for its logic, the built page in Debian's Chromium with the
# fake bridge, and the real application under Xvfb driven by WebKitWebDriver.
find_program(PAIRWICK_NPM npm REQUIRED)
set(web ${CMAKE_SOURCE_DIR}/web)
add_test(NAME web_unit COMMAND ${PAIRWICK_NPM} run --silent test:unit WORKING_DIRECTORY ${web})
add_test(NAME web_page COMMAND ${CMAKE_COMMAND} -E env PAIRWICK_WEB_DIST=${CMAKE_BINARY_DIR}/web-dist
                               ${PAIRWICK_NPM} run --silent test:page
         WORKING_DIRECTORY ${web})
set_tests_properties(web_unit web_page PROPERTIES TIMEOUT 600 ENVIRONMENT "NO_COLOR=1")
