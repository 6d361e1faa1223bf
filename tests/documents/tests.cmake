if(TARGET test_documents)
    # A stand-in library named libpdfium.so that misses an entry point, for the search's failure
    # paths; every other test but the drawing stub's runs against the real PDFium.
    add_library(pdfium_missing_symbol_stub SHARED ${CMAKE_CURRENT_LIST_DIR}/pdfium_stub.c)
    set_target_properties(pdfium_missing_symbol_stub PROPERTIES
        OUTPUT_NAME pdfium LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-stubs/missing-symbol)
    add_dependencies(test_documents pdfium_missing_symbol_stub)
    # One that draws a fixed page and records the bitmaps it is handed, for the render path.
    add_library(pdfium_drawing_stub SHARED ${CMAKE_CURRENT_LIST_DIR}/pdfium_drawing_stub.c)
    # Its entry points ignore most of what they are handed.
    target_compile_options(pdfium_drawing_stub PRIVATE -Wno-unused-parameter)
    set_target_properties(pdfium_drawing_stub PROPERTIES
        OUTPUT_NAME pdfium LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-stubs/drawing)
    add_dependencies(test_documents pdfium_drawing_stub)
    target_compile_definitions(test_documents PRIVATE
        PAIRWICK_PDFIUM_STUB_DIR="${CMAKE_BINARY_DIR}/test-stubs/missing-symbol"
        PAIRWICK_PDFIUM_DRAWING_STUB_DIR="${CMAKE_BINARY_DIR}/test-stubs/drawing"
        PAIRWICK_PDFIUM_DIR="${PAIRWICK_NATIVES_DIR}/pdfium")
    if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
        target_compile_definitions(test_documents PRIVATE PAIRWICK_DEVELOPMENT_BUILD=1)
    endif()
    target_include_directories(test_documents PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
    target_link_libraries(test_documents PRIVATE pw_documents pw_test_support PkgConfig::LIBZIP ZLIB::ZLIB)
    gtest_discover_tests(test_documents DISCOVERY_TIMEOUT 60
        PROPERTIES FIXTURES_REQUIRED pw_test_models)
endif()
