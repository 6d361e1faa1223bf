# System packages (Debian 12) and the pinned native packages that scripts/fetch-natives unpacks.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(TBB REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

set(PAIRWICK_NATIVES_DIR ${CMAKE_SOURCE_DIR}/build/natives CACHE PATH
    "Folder where scripts/fetch-natives unpacked ONNX Runtime and PDFium")

# BLAKE3 is compiled from the C sources that librust-blake3-dev installs.
if(NOT BLAKE3_C_DIR)
    execute_process(COMMAND sh -c "dpkg -L librust-blake3-dev 2>/dev/null | grep '/c/blake3.c$'"
                    OUTPUT_VARIABLE blake3_c OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(blake3_c)
        get_filename_component(blake3_dir ${blake3_c} DIRECTORY)
    endif()
    set(BLAKE3_C_DIR ${blake3_dir} CACHE PATH "Folder with BLAKE3's C sources (blake3.c)")
endif()
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
    message(FATAL_ERROR "BLAKE3 C sources not found (BLAKE3_C_DIR='${BLAKE3_C_DIR}'). "
                        "Install librust-blake3-dev (scripts/setup) or set BLAKE3_C_DIR.")
endif()
add_library(blake3 STATIC
    ${BLAKE3_C_DIR}/blake3.c
    ${BLAKE3_C_DIR}/blake3_dispatch.c
    ${BLAKE3_C_DIR}/blake3_portable.c
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
target_compile_options(blake3 PRIVATE -w -O3)

# ONNX Runtime: official C headers and the CPU library, loaded through its API table.
set(ONNXRUNTIME_DIR ${PAIRWICK_NATIVES_DIR}/onnxruntime)
if(EXISTS ${ONNXRUNTIME_DIR}/include/onnxruntime_c_api.h)
    add_library(onnxruntime SHARED IMPORTED GLOBAL)
    set_target_properties(onnxruntime PROPERTIES
        IMPORTED_LOCATION ${ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1
        IMPORTED_SONAME libonnxruntime.so.1
        INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_DIR}/include)
else()
    message(WARNING "ONNX Runtime not found in ${ONNXRUNTIME_DIR}: run scripts/fetch-natives")
endif()
set(PDFIUM_LIBRARY ${PAIRWICK_NATIVES_DIR}/pdfium/libpdfium.so)
# PDFium is searched for beside the executable: after `target` is built, the fetched library is
# linked into `folder` (nothing happens when it has not been fetched).
function(pairwick_link_pdfium_beside target folder)
    if(EXISTS ${PDFIUM_LIBRARY})
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
            COMMAND ${CMAKE_COMMAND} -E create_symlink ${PDFIUM_LIBRARY} ${folder}/libpdfium.so
            VERBATIM)
    endif()
endfunction()

pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(HEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(ICU REQUIRED COMPONENTS uc i18n)

# A library per source folder: every .cpp directly in the folder but main.cpp.
function(pairwick_library name)
    cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
    if(NOT sources)
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
        target_link_libraries(${name} INTERFACE tessil ${ARG_PUBLIC} ${ARG_PRIVATE})
        return()
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC tessil ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
