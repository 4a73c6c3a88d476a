// Uncompressed 24-bit BMP files (14-byte file header, 40-byte information
// header) from pixel buffers of four bytes per pixel.
#pragma once

// Writes width x height pixels of data to path. The buffer holds rows of
// 4 * width bytes without padding, row 0 first; of each pixel b0 b1 b2 b3
// the file stores b2 b1 b0 and drops b3, each file row padded with zero
// bytes to a multiple of four. With flag true file row r (the bottom row of
// the picture comes first in a BMP) is buffer row r; with flag false it is
// buffer row height - 1 - r, so a buffer whose row 0 is the top of the
// picture is stored upright.
// Returns true when the whole file was written and closed. Returns false,
// leaving no file at path, when width or height is negative, the sizes do
// not fit the format's 32-bit fields, no scratch memory can be had, or the
// path cannot be opened, written or closed.
bool write_bmp(const char* path, const unsigned char* data, int width, int height, bool flag);
