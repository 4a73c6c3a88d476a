// The overlay text: the key list with the state of every switch and the
// contact line, in GLUT's 12-point Helvetica bitmap font.
#pragma once

void drawBitmapString(const char* s);

namespace overlay {

void draw();

}  // namespace overlay
