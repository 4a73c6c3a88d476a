// Saving a picture as an 8-bit RGB PNG file.
#pragma once

#include <string>
#include <vector>

namespace png_file {

// Whether this build can write PNG files (it needs libpng).
bool available();

// Writes the w x h picture `rgb` (3 bytes a pixel, rows from the top) to
// `path`. On failure returns false with the reason in `error`.
bool write(const std::string& path, int w, int h, const std::vector<unsigned char>& rgb, std::string& error);

// The file name of the picture of step `step`: brisel_000123.png.
std::string nameForStep(long step);

}  // namespace png_file
