// The window program ends when its window is gone: destroyed by another X
// client (a window manager's kill, `xdotool windowclose`) or its connection
// to the X server lost (`xkill`), with exit status 1 and one line on
// stderr. freeglut takes no notice of its window being destroyed: a paused
// program, which draws nothing, would run on without a window for ever, and
// a running one would die at its next swap with Xlib's report of several
// lines.
#pragma once

namespace window_watch {

// Starts watching the current window (the one whose GL context is
// current); `program` heads the message. Does nothing where the window is
// not an X11 window.
void start(const char* program);

// For GLUT's visibility callback. A window that another client destroys is
// first unmapped, and GLUT reports it as no longer visible: the program
// then asks the server whether its window still exists, and while the
// window stays unmapped (minimised) it asks again four times a second, as a
// window destroyed then sends GLUT nothing more.
void visibility(int state);

}  // namespace window_watch
