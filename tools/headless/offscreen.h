// An OpenGL context without a window or display server: EGL on Mesa's
// surfaceless platform (or an EGL device), rendering into a pbuffer.
#pragma once

#include <string>

namespace offscreen {

// Creates a desktop OpenGL (compatibility) context with a w x h RGBA
// pbuffer and makes it current. On failure returns false and sets `error`.
bool open(int w, int h, std::string& error);

// Reads the colour buffer, bottom row first, 4 bytes (RGBA) per pixel, into
// rgba (w * h * 4 bytes).
void readPixels(int w, int h, unsigned char* rgba);

// Which EGL platform and renderer are in use, for messages.
std::string describe();

}  // namespace offscreen
