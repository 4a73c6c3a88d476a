// The BMP writer.
#include "image/bmp.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

// Both headers together; the pixel data starts right after them.
constexpr std::uint32_t header_size = 54;
constexpr std::uint32_t info_header_size = 40;

// Fields are stored least significant byte first by shifting, so the file is
// little-endian whatever the byte order of the host.
void put16(unsigned char* at, std::uint16_t v) {
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) at[b] = static_cast<unsigned char>((v >> (8 * b)) & 0xFF);
}

// A failed write leaves a truncated file; take it away. Only regular files
// are removed: a path naming a device or a pipe is not ours to delete.
void discard(const char* path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
}

}  // namespace

bool write_bmp(const char* path, const unsigned char* data, int width, int height, bool flag) {
    if (width < 0 || height < 0) return false;
    // Three bytes per pixel, each row padded to a multiple of four bytes.
    // The stride of any int width fits 64 bits; the image must leave room
    // for the headers within the 32-bit file-size field, tested by division
    // so the product cannot overflow.
    const std::int64_t stride = (3 * static_cast<std::int64_t>(width) + 3) / 4 * 4;
    const std::int64_t room = static_cast<std::int64_t>(UINT32_MAX) - header_size;
    if (height > 0 && stride > room / height) return false;
    const std::int64_t image_size = stride * height;
    const std::int64_t file_size = header_size + image_size;

    // The pixel rows are assembled before the file is opened, so a shortage
    // of memory leaves no file behind. Padding bytes stay zero.
    std::vector<unsigned char> pixels;
    try {
        pixels.resize(static_cast<std::size_t>(image_size));
    } catch (const std::exception&) {
        return false;
    }
    const std::size_t in_row = 4 * static_cast<std::size_t>(width);
    for (int r = 0; r < height; ++r) {
        const int s = flag ? r : height - 1 - r;
        const unsigned char* in = data + in_row * static_cast<std::size_t>(s);
        unsigned char* out = pixels.data() + static_cast<std::size_t>(stride) * r;
        for (int x = 0; x < width; ++x) {
            out[3 * x + 0] = in[4 * x + 2];
            out[3 * x + 1] = in[4 * x + 1];
            out[3 * x + 2] = in[4 * x + 0];
        }
    }

    // Header fields in file order; everything not set is zero (reserved,
    // compression none, resolutions, colours used, important colours).
    unsigned char header[header_size] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, static_cast<std::uint32_t>(file_size));
    put32(header + 10, header_size);
    put32(header + 14, info_header_size);
    put32(header + 18, static_cast<std::uint32_t>(width));
    put32(header + 22, static_cast<std::uint32_t>(height));
    put16(header + 26, 1);   // colour planes
    put16(header + 28, 24);  // bits per pixel
    put32(header + 34, static_cast<std::uint32_t>(image_size));

    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(header, 1, header_size, f) == header_size;
    if (ok && !pixels.empty()) ok = std::fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
    // Buffered bytes reach the file only at the close, so its result counts.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) discard(path);
    return ok;
}
