# What makes a fresh build fast; changes nothing of what is built.
#
# - Unity builds: a target's files compile in batches of eight, one translation unit each. Most
#   of a file's compile time is spent instantiating and emitting the same Asio, JSON and fmt
#   templates as its neighbours (above all under the sanitizers at -O0), so a batch costs little
#   more than its largest file. Files of one target must not define the same internal names.
# - The mold linker where the compiler can use it: the test executables are large (above all
#   under the sanitizers), and mold links them several times faster than ld.bfd.
# Precompiled headers were measured and left out: the heavy headers' precompiled form (200 MB and
# more with the sanitizers) took as long to load into each file as parsing them did.
include(CheckLinkerFlag)

option(PAIRWICK_UNITY_BUILD "Compile each target's files in batches (unity build)" ON)
if(PAIRWICK_UNITY_BUILD)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
    # In a batch a file is no longer its translation unit's main file, so GCC takes a test
    # fixture or coroutine frame in an anonymous namespace for one a header exposes.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

option(PAIRWICK_USE_MOLD "Link with mold when the compiler supports -fuse-ld=mold" ON)
if(PAIRWICK_USE_MOLD)
    check_linker_flag(CXX "-fuse-ld=mold" PAIRWICK_LINKER_MOLD)
    if(PAIRWICK_LINKER_MOLD)
        add_link_options(-fuse-ld=mold)
    endif()
endif()

# Files that define an internal name another file of their target defines too, or include headers
# that define macros other files' headers trip over (Xlib's `None`), compile on their own:
# (target, file below the source root) pairs.
set(PAIRWICK_UNITY_ALONE
    pw_files src/files/media_kind.cpp
    test_app tests/app/app_process.cpp
    test_fileops tests/fileops/safe_move_test.cpp
    test_video tests/video/playable_mp4_test.cpp
    test_video tests/video/posters_test.cpp)

# Called once every target exists (at the end of the top-level CMakeLists.txt).
function(pairwick_unity_exclusions)
    set(pairs ${PAIRWICK_UNITY_ALONE})
    while(pairs)
        list(POP_FRONT pairs target file)
        if(TARGET ${target})
            set_source_files_properties(${CMAKE_SOURCE_DIR}/${file} TARGET_DIRECTORY ${target}
                                        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endwhile()
endfunction()
