#pragma once

// A group's videos as one synchronised HLS stream: answered from a complete cache, by joining
// the encoder that already runs for the same mosaic, or by a fresh encode.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composite/composite_encoder.h"
#include "composite/composite_layout.h"
#include "tessil/json.h"
#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

class CatalogueDb;

struct CompositeContext {
    // Null without an application state: every input is then probed.
    std::shared_ptr<CatalogueDb> db;
    // nx_composite_cache.
    std::filesystem::path cache_root;
    // The media server's base URL; empty when it did not start.
    std::string base_url;
    // Delivers "composite_ready" or "composite_failed" to the page; a failure is ignored.
    std::function<void(std::string_view event, const tessil::Json& payload)> emit;
    // The software encode's first-segment limit (tests shorten it).
    std::chrono::milliseconds encode_timeout{kEncodeFirstSegmentTimeout};
};

// True when `key` is `family_prefix` followed by nothing, a mute mask ("_m" and 0/1 digits),
// a colour suffix ("_c" and six hexadecimal digits), or the mask then the colour. The same
// grid at another start position or with another sound setting is not of the family.
bool in_composite_family(std::string_view key, std::string_view family_prefix);

// Which of `inputs` inputs ffmpeg's listing of them ("ffmpeg -i a -i b …") shows with an audio
// stream: none for an input the listing does not reach, else whether a stream line of it
// ("  Stream #1:0…: Audio: …") is there. Names and tags cannot pass for either line.
std::vector<std::optional<bool>> inputs_with_audio(std::string_view error_stream, size_t inputs);

// The reply of start_composite_stream, with "composite_ready" emitted before it returns; or
// the error, after "composite_failed" when no encoder could start.
tessil::Task<tessil::ErrorOr<tessil::Json>> run_composite_stream(CompositeContext context,
                                                                 CompositeRequest request);

} // namespace pairwick
