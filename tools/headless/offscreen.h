// An OpenGL context without a window or display server: EGL on Mesa's
// surfaceless platform (or an EGL device), rendering into a pbuffer.
#pragma once

#include <string>

namespace offscreen {

// Creates a desktop OpenGL (compatibility) context with a w x h RGBA
// pbuffer and makes it current. On failure returns false and sets `error`.
bool open(int w, int h, std::string& error);

// A context of the process for pictures of any size, for callers that
// draw now and then from any thread (the library's Simulation::render):
// made on first use, with a pbuffer made anew whenever the size changes.
// acquire() makes it current on the calling thread, release() lets it go so
// that another thread can take it; callers take turns (the library holds a
// lock between the two). `fresh` tells whether the context or its pbuffer
// was made by this call. On failure acquire() returns false and sets
// `error`, and a later call tries again.
bool acquire(int w, int h, bool& fresh, std::string& error);
void release();

// Reads the colour buffer, bottom row first, 4 bytes (RGBA) per pixel, into
// rgba (w * h * 4 bytes).
void readPixels(int w, int h, unsigned char* rgba);

// Which EGL platform and renderer are in use, for messages.
std::string describe();

}  // namespace offscreen
