#pragma once

// Stopping a mosaic: its start's stop flag, and the background cap that leaves at most one
// mosaic encoder running without a transcode slot.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "composite/composite_encoder.h"
#include "composite/composite_layout.h"
#include "tessil/runtime.h"

namespace pairwick {

class CatalogueDb;

// The stop flags of the mosaic starts in progress, by mosaic key. Inserting a key replaces its
// old flag (whoever holds that one keeps reading it).
void composite_stop_flag_insert(const std::string& key, CompositeStopFlag flag);
void composite_stop_flag_remove(const std::string& key);

// Sets `key`'s stop flag, kills every other mosaic encoder already in the background (one
// "[COMPOSITE] кап фона" line each), and sends `key`'s own encoder to the background: SIGCONT,
// nice 19 on all its threads, its transcode permit returned. HLS transcodes are never touched.
void cap_background_composites(const std::string& key);

// A stable sort that moves the keys equal to `position0_key` to the end.
void sort_keys_position0_last(std::vector<std::string>& keys, std::string_view position0_key);

// stop_composite_stream: the request resolved as a start resolves it, then the cap of its key.
// Nothing happens when no input is readable.
tessil::Task<void> stop_composite(std::shared_ptr<CatalogueDb> db, CompositeRequest request);

} // namespace pairwick
