#include "image/png_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef BRISEL_HAVE_PNG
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

// libpng reports errors by calling this and expects it not to return; a
// C++ exception unwinds through libpng's C frames, which is not safe, so the
// classic setjmp/longjmp pair is used instead and the message is kept here.
void onError(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    *error = message;
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

}  // namespace

bool write(const std::string& path, int w, int h, const std::vector<unsigned char>& rgb, std::string& error) {
    if (w <= 0 || h <= 0 || rgb.size() != static_cast<std::size_t>(w) * h * 3) {
        error = "no picture to save";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, onError, onWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        error = "out of memory";
        return false;
    }
    std::vector<png_const_bytep> rows(h);
    for (int y = 0; y < h; ++y) rows[y] = rgb.data() + static_cast<std::size_t>(y) * w * 3;
    volatile bool ok = false;  // read after a longjmp
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_rows(png, const_cast<png_bytepp>(rows.data()), h);
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    // A full disc shows at the latest when the buffered tail is written.
    if (std::fclose(file) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) std::remove(path.c_str());
    return ok;
}

#else

bool available() { return false; }

bool write(const std::string&, int, int, const std::vector<unsigned char>&, std::string& error) {
    error = "this build has no PNG support (libpng)";
    return false;
}

#endif

}  // namespace png_file
