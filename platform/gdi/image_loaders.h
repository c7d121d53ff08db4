// The file readers behind image::Load; each fills the image (top row = row 0) or returns false.
#pragma once

#include <string>

#include "platform/gdi/image.h"

namespace platform::gdi {

bool load_png(const std::string& path, image& out);
bool load_jpeg(const std::string& path, image& out);
bool load_gif(const std::string& path, image& out);
bool load_bmp(const std::string& path, image& out);

}  // namespace platform::gdi
