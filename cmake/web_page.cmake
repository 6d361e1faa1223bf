# Builds the front end (web/, TypeScript and React through Vite) into the build tree:
#   pairwick_web_page(OUTPUT_DIR <folder> STAMP <variable>)
# sets <variable> to a file that is newer than every built page file. The page's packages come
# from `npm ci` in web/ (scripts/setup); the build never installs anything. The sanitizer tree
# builds the same page without its type check and lint, which the release tree runs.
function(pairwick_web_page)
    cmake_parse_arguments(ARG "" "OUTPUT_DIR;STAMP" "" ${ARGN})
    find_program(PAIRWICK_NPM npm REQUIRED)
    set(web ${CMAKE_SOURCE_DIR}/web)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
         ${web}/src/* ${web}/public/* ${web}/tools/*)
    # The fonts are written by the build itself from the installed packages.
    list(FILTER sources EXCLUDE REGEX "^${web}/public/fonts/")
    list(APPEND sources ${web}/index.html ${web}/package.json ${web}/package-lock.json
         ${web}/vite.config.ts ${web}/tsconfig.json ${web}/eslint.config.js)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/web-page.stamp)
    if(PAIRWICK_SANITIZE)
        set(script build:page)
    else()
        set(script build)
    endif()
    add_custom_command(
        OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${web} -P ${CMAKE_SOURCE_DIR}/cmake/web_packages_check.cmake
        COMMAND ${CMAKE_COMMAND} -E env PAIRWICK_WEB_OUT=${ARG_OUTPUT_DIR} ${PAIRWICK_NPM} run --silent ${script}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        WORKING_DIRECTORY ${web}
        DEPENDS ${sources}
        COMMENT "Building the page (web/)"
        VERBATIM)
    set(${ARG_STAMP} ${stamp} PARENT_SCOPE)
endfunction()
