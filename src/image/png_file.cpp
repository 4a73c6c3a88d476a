#include "image/png_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef BRISEL_HAVE_PNG
#include <csetjmp>

#include <png.h>
#endif

namespace png_file {

std::string nameForStep(long step) {
    char name[64];
    std::snprintf(name, sizeof name, "brisel_%06ld.png", step);
    return name;
}

#ifdef BRISEL_HAVE_PNG

bool available() { return true; }

namespace {

// A failed write leaves a truncated file; take it away. Only regular files
// are removed: a path naming a device or a pipe is not ours to delete.
void discard(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
}

// libpng reports errors by calling this and expects it not to return; a
// C++ exception unwinding through libpng's C frames is not safe, so the
// handler keeps the message and jumps back to the setjmp in encode().
void onError(png_structp writer, png_const_charp message) {
    auto* reason = static_cast<std::string*>(png_get_error_ptr(writer));
    if (reason != nullptr) *reason = message;
    png_longjmp(writer, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Everything between setjmp and a possible longjmp is plain data, so the
// jump skips no destructor.
bool encode(std::FILE* file, png_bytep* rows, int width, int height, int channels, std::string& reason) {
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, &reason, onError, onWarning);
    png_infop info = writer != nullptr ? png_create_info_struct(writer) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&writer, nullptr);
        reason = "libpng cannot start a file (out of memory)";
        return false;
    }
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        return false;
    }
    png_init_io(writer, file);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    // The fourth byte of every pixel is dropped on the way out.
    if (channels == 4) png_set_filler(writer, 0, PNG_FILLER_AFTER);
    png_write_image(writer, rows);
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return true;
}

}  // namespace

bool write(const std::string& path, const std::vector<unsigned char>& pixels, int width, int height, int channels,
           Rows order, std::string& error) {
    if (width < 1 || height < 1) {
        error = "no picture to save (zero size)";
        return false;
    }
    if ((channels != 3 && channels != 4) ||
        pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels) {
        error = "the pixels do not make a " + std::to_string(width) + " x " + std::to_string(height) + " picture";
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(width) * channels;
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int r = 0; r < height; ++r) {
        const int from = order == Rows::bottom_up ? height - 1 - r : r;
        rows[r] = const_cast<png_bytep>(pixels.data() + stride * from);
    }
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    std::string reason;
    bool ok = encode(file, rows.data(), width, height, channels, reason);
    // A full disc may show only when the buffered tail goes out.
    errno = 0;
    if (std::ferror(file)) ok = false;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        reason = std::strerror(errno != 0 ? errno : EIO);
    }
    if (!ok) {
        error = reason.empty() ? std::string("write error") : reason;
        discard(path);
    }
    return ok;
}

#else

bool available() { return false; }

bool write(const std::string&, const std::vector<unsigned char>&, int, int, int, Rows, std::string& error) {
    error = "this build has no PNG support (libpng)";
    return false;
}

#endif

}  // namespace png_file
