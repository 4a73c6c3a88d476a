// PNG files (8-bit RGB, libpng) from pixel buffers of four bytes per pixel,
// as the off-screen renderer reads them back.
#pragma once

#include <string>

namespace png {

// Writes width x height pixels of rgba to path: rows of 4 * width bytes
// without padding, each pixel R G B A, of which the file keeps R G B. With
// bottom_up true buffer row 0 is the bottom of the picture (OpenGL's order)
// and becomes the last row of the file, so the picture is stored upright.
// Returns true when the whole file was written and closed. Otherwise
// returns false with a reason in `error`, leaving no regular file at path.
bool write(const std::string& path, const unsigned char* rgba, int width, int height, bool bottom_up,
           std::string& error);

}  // namespace png
