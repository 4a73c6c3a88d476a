// The overlay text: the key list with the state of every switch, the
// contact line, the window's own keys and a row of statistics, in GLUT's
// 12-point Helvetica bitmap font.
#pragma once

#include "core/viewer_input.h"
#include "viewer/layout.h"

void drawBitmapString(const char* s);

namespace overlay {

// Draws the rows over the picture in the square `v`, whose view must be
// current. The rows keep their pixel spacing at any size; rows that would
// fall below the square are left out.
void draw(const layout::Viewport& v, const flip2d::WindowStatus& status);

}  // namespace overlay
