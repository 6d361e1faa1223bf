#include "image_features/image_libraries.h"

#include <mutex>
#include <string>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>
// Not part of the umbrella headers; needs the types they declare first.
#include <vips/vector.h>

#include "platform/product.h"
#include "tessil/panic.h"

namespace pairwick {

void start_image_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT(std::string(kProgramName).c_str()))
            tessil::panic("libvips failed to start");
        // Images are decoded on many workers at once: one vips thread per decode avoids
        // oversubscription, and the operation cache would only pin decoded pixels in memory.
        vips_concurrency_set(1);
        // The vector (orc) paths corrupt the heap when many decodes run at once: scans of a
        // few thousand photos crashed inside orc's code freeing. The plain C paths cost no
        // measurable speed at our sizes.
        vips_vector_set_enabled(FALSE);
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        // The XMP parser is not thread-safe until it has been initialised once.
        Exiv2::XmpParser::initialize();
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

std::string vips_error_text(const vips::VError& error) {
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? std::string("image decoding failed") : text;
}

} // namespace pairwick
