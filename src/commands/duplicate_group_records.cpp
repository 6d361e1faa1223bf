/*
 * Writes duplicate groups straight into one string as compact JSON, without building a JSON tree
 * first. serialize_duplicate_groups walks the groups and append_group_file writes each file, using
 * append_string for text and the float writers for fractional numbers. Commas and braces are
 * placed by hand, so a new field needs its own leading comma.
 */
#include "commands/duplicate_group_records.h"

#include <string_view>

#include <fmt/format.h>

#include "tessil/float_text.h"

namespace pairwick {

namespace {

// Escapes quotes, backslashes and control characters and copies all other bytes unchanged. UTF-8
// is not checked, so the text must already be valid for the output to be valid JSON.
void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // Plain char may be signed. Without the cast, a UTF-8 byte such as 0xC3 would be negative,
        // pass the test for < 0x20 and be escaped as a control character.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20)
                out += fmt::format("\\u{:04x}", byte);
            else
                out += c;
        }
    }
    out += '"';
}

// The record's number forms: plain notation for exponents in [-5, 15], [-6, 12] for the
// similarity; non-finite values are null.
void append_double(std::string& out, double value) {
    tessil::append_float_text(out, value, {-5, 15});
}

void append_group_file(std::string& out, const CatalogueRow& row) {
    out += "{\"path\":";
    append_string(out, row.path);
    out += ",\"size\":";
    out += fmt::to_string(row.size);
    out += ",\"mtime\":";
    append_double(out, row.mtime);
    out += ",\"phash\":";
    // A missing hash is written as null, while an empty one would be written as "".
    if (row.phash)
        append_string(out, *row.phash);
    else
        out += "null";
    out += ",\"resolution\":";
    append_string(out, row.resolution);
    out += ",\"duration\":";
    append_double(out, row.duration);
    out += ",\"codec\":";
    append_string(out, row.codec);
    out += ",\"sharpness\":";
    append_double(out, row.sharpness);
    out += ",\"fps\":";
    append_double(out, row.fps);
    out += ",\"last_scan\":";
    append_double(out, row.last_scan);
    out += ",\"similarity\":";
    // Similarity has its own range, so append_double would not do here: 0.000001, with exponent
    // -6, is plain only under this one.
    tessil::append_float_text(out, row.similarity, {-6, 12});
    out += '}';
}

} // namespace

// No groups give "[]", and a group without files still gets an empty "files" array.
std::string serialize_duplicate_groups(std::vector<DuplicateGroup> groups) {
    std::string out = "[";
    for (size_t g = 0; g < groups.size(); ++g) {
        if (g > 0)
            out += ',';
        out += "{\"id\":";
        out += fmt::to_string(groups[g].id);
        out += ",\"files\":[";
        for (size_t f = 0; f < groups[g].files.size(); ++f) {
            if (f > 0)
                out += ',';
            append_group_file(out, groups[g].files[f]);
        }
        out += "]}";
    }
    out += ']';
    return out;
}

} // namespace pairwick
