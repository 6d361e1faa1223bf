# cmake -DASSET_DIR=... -DOUTPUT=... -DFUNCTION=ns::name -P embed_assets_script.cmake
# Writes a .cpp with every file under ASSET_DIR as constant bytes, keyed by "/relative/path".
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)

set(mime_html "text/html; charset=utf-8")
set(mime_js "text/javascript; charset=utf-8")
set(mime_mjs "text/javascript; charset=utf-8")
set(mime_css "text/css; charset=utf-8")
set(mime_json "application/json")
set(mime_svg "image/svg+xml")
set(mime_png "image/png")
set(mime_jpg "image/jpeg")
set(mime_gif "image/gif")
set(mime_webp "image/webp")
set(mime_avif "image/avif")
set(mime_ico "image/x-icon")
set(mime_woff "font/woff")
set(mime_woff2 "font/woff2")
set(mime_ttf "font/ttf")
set(mime_otf "font/otf")
set(mime_wasm "application/wasm")
set(mime_map "application/json")
set(mime_webmanifest "application/manifest+json")
set(mime_txt "text/plain; charset=utf-8")

string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(function_ns "${CMAKE_MATCH_1}")
set(function_name "${CMAKE_MATCH_2}")

set(body "")
set(entries "")
set(index 0)
foreach(file IN LISTS files)
    file(READ ${ASSET_DIR}/${file} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
    if(size EQUAL 0)
        set(bytes "0")
    endif()
    get_filename_component(ext ${file} LAST_EXT)
    string(SUBSTRING "${ext}" 1 -1 ext)
    string(TOLOWER "${ext}" ext)
    if(ext STREQUAL "jpeg")
        set(ext jpg)
    endif()
    if(DEFINED mime_${ext})
        set(mime "${mime_${ext}}")
    else()
        set(mime "application/octet-stream")
    endif()
    string(APPEND body "const uint8_t kAsset${index}[] = {\n${bytes}};\n")
    string(APPEND entries "    {\"/${file}\", \"${mime}\", {kAsset${index}, ${size}}},\n")
    math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
    message(FATAL_ERROR "no files under ${ASSET_DIR}")
endif()

file(WRITE ${OUTPUT}.tmp
"// Generated from ${ASSET_DIR}; do not edit.
#include \"shell/embedded_assets.h\"

namespace {
${body}
const pairwick::EmbeddedAsset kEntries[] = {
${entries}};
} // namespace

namespace ${function_ns} {
pairwick::AssetTable ${function_name}() { return pairwick::AssetTable(kEntries); }
} // namespace ${function_ns}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
