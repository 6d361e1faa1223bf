target_link_libraries(test_onnx_engine PRIVATE pw_onnx_engine pw_test_support)
# The models are generated into the build tree at test time, never committed.
add_test(NAME onnx_engine_test_models
         COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/make-test-models ${CMAKE_BINARY_DIR}/test-models)
set_tests_properties(onnx_engine_test_models PROPERTIES FIXTURES_SETUP pw_test_models TIMEOUT 300)
gtest_discover_tests(test_onnx_engine DISCOVERY_TIMEOUT 60
    PROPERTIES FIXTURES_REQUIRED pw_test_models ENVIRONMENT "PAIRWICK_TEST_MODELS=${CMAKE_BINARY_DIR}/test-models")
