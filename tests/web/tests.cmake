# The page's own tests (web/): Vitest for its logic, the page built with the fake bridge (into
# web-dist-test; the shipped web-dist has none) in Debian's Chromium, and the real application
# under Xvfb driven by WebKitWebDriver. The page is the same in every build tree, so the sanitizer
# tree leaves them to the release tree.
if(NOT PAIRWICK_SANITIZE)
    find_program(PAIRWICK_NPM npm REQUIRED)
    set(web ${CMAKE_SOURCE_DIR}/web)
    add_test(NAME web_unit COMMAND ${PAIRWICK_NPM} run --silent test:unit WORKING_DIRECTORY ${web})
    add_test(NAME web_lint COMMAND ${PAIRWICK_NPM} run --silent lint WORKING_DIRECTORY ${web})
    add_test(NAME web_page
             COMMAND ${CMAKE_COMMAND} -E env PAIRWICK_WEB_DIST=${CMAKE_BINARY_DIR}/web-dist
                     PAIRWICK_TEST_DIST=${CMAKE_BINARY_DIR}/web-dist-test ${PAIRWICK_NPM} run --silent test:page
             WORKING_DIRECTORY ${web})
    set_tests_properties(web_unit web_lint web_page PROPERTIES TIMEOUT 600 ENVIRONMENT "NO_COLOR=1")
    # Real photos, the generated stand-in model and the stand-in settings portal; the run's
    # screenshots go to test-output/web.
    add_test(NAME web_app
             COMMAND ${CMAKE_COMMAND} -E env PAIRWICK_APP=$<TARGET_FILE:pairwick>
                     PAIRWICK_SAMPLES=${CMAKE_BINARY_DIR}/samples
                     PAIRWICK_TEST_MODELS=${CMAKE_BINARY_DIR}/test-models
                     PAIRWICK_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output/web
                     PAIRWICK_PORTAL_STAND_IN=$<TARGET_FILE:portal_stand_in>
                     ${PAIRWICK_NPM} run --silent test:app
             WORKING_DIRECTORY ${web})
    set_tests_properties(web_app PROPERTIES FIXTURES_REQUIRED pw_samples LABELS window
                         RUN_SERIAL TRUE TIMEOUT 1500 ENVIRONMENT "NO_COLOR=1")
endif()
