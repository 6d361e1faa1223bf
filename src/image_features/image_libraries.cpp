#include "image_features/image_libraries.h"

#include <mutex>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "tessil/panic.h"

namespace pairwick {

void start_image_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("pairwick"))
            tessil::panic("libvips failed to start");
        // Images are decoded on many workers at once: one vips thread per decode avoids
        // oversubscription, and the operation cache would only pin decoded pixels in memory.
        vips_concurrency_set(1);
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        // The XMP parser is not thread-safe until it has been initialised once.
        Exiv2::XmpParser::initialize();
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

} // namespace pairwick
