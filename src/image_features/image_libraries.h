#pragma once

#include <string>

#include <vips/vips8>

namespace pairwick {

// Starts libvips and the EXIF reader once per process; every decoder calls it.
void start_image_libraries();

// The image library's error text without its trailing line feeds.
std::string vips_error_text(const vips::VError& error);

} // namespace pairwick
