// The overlay text: the key list with the state of every switch, the
// contact line, the window's own keys and a row of statistics, in GLUT's
// 12-point Helvetica bitmap font.
#pragma once

#include <string>

#include "app/viewer_input.h"
#include "viewer/layout.h"

void drawBitmapString(const char* s);

namespace overlay {

// Draws the rows over the picture in the square `v` of a w x h window,
// placed as the square's view places them, but drawn in window pixels: in
// a square too small for them the rows go on over the margins below rather
// than vanish. The window's own rows follow when `window_rows` is set (a
// window without the control panel, which shows them otherwise). Leaves
// the square's view current.
void draw(const layout::Viewport& v, int w, int h, const flip2d::WindowStatus& status, bool window_rows);
// A short label in the top right corner of the square v of a w x h window.
void label(const layout::Viewport& v, int w, int h, const std::string& text);

}  // namespace overlay
