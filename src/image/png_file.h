// Saving a picture as an 8-bit RGB PNG file, from the window's read-back
// (3 bytes a pixel) or the off-screen renderer's (4 bytes a pixel), rows in
// either order.
#pragma once

#include <string>
#include <vector>

namespace png_file {

// Whether this build can write PNG files (it needs libpng).
bool available();

// The order of the buffer's rows: from the top of the picture, or from the
// bottom, as OpenGL reads a buffer back.
enum class Rows { top_down, bottom_up };

// Writes the width x height picture `pixels` to `path`: rows of
// width * channels bytes without padding, each pixel R G B (channels 3) or
// R G B and a fourth byte the file leaves out (channels 4). Rows
// bottom_up puts buffer row 0 last in the file, so the picture is stored
// upright. Returns true when the whole file was written and closed.
// Otherwise returns false with the reason in `error`, leaving no regular
// file at path.
bool write(const std::string& path, const std::vector<unsigned char>& pixels, int width, int height, int channels,
           Rows rows, std::string& error);

// The file name of the window's picture of step `step`: brisel_000123.png.
std::string nameForStep(long step);

}  // namespace png_file
