# Compiles the files of a folder into a generated .cpp holding an AssetTable (shell/embedded_assets.h).
#   pairwick_embed_assets(TARGET <lib> FUNCTION <qualified function name> DIR <folder>
#                         [DEPENDS <files or targets>])
# makes static library <lib> defining `pairwick::AssetTable <function>()`. A folder that the build
# itself fills names what fills it with DEPENDS; its files are then read when the build runs.
set(PAIRWICK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_assets_script.cmake)

function(pairwick_embed_assets)
    cmake_parse_arguments(ARG "" "TARGET;FUNCTION;DIR" "DEPENDS" ${ARGN})
    if(ARG_DEPENDS)
        set(files ${ARG_DEPENDS})
    else()
        file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ARG_DIR}/*)
        list(SORT files)
    endif()
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.cpp)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${ARG_DIR} -DOUTPUT=${output}
                -DFUNCTION=${ARG_FUNCTION} -P ${PAIRWICK_EMBED_SCRIPT}
        DEPENDS ${files} ${PAIRWICK_EMBED_SCRIPT}
        COMMENT "Embedding ${ARG_DIR}"
        VERBATIM)
    add_library(${ARG_TARGET} STATIC ${output})
    target_include_directories(${ARG_TARGET} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
