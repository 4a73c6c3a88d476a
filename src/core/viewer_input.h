// The window-pixel side of the mouse, shared by the GLUT callbacks and the
// tests: pixel positions (y downwards) mapped onto the unit square.
#pragma once

#include <string>

namespace flip2d {

// A button event of any button: remembers the position and GLUT's state
// (0 = pressed).
void mouseButton(int state, int x, int y);
// Motion with a button held: while the last button event was a press,
// pushes with the displacement since the last event; always remembers the
// position.
void mouseMotion(int x, int y);

// Text of overlay row n (0 … 9), empty for rows without text.
std::string overlayRow(int n);
constexpr int overlay_rows = 10;

}  // namespace flip2d
