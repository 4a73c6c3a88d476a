#include "viewer/window_watch.h"

#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

#ifdef BRISEL_X11_WATCH
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace window_watch {

#ifdef BRISEL_X11_WATCH

namespace {

const char* program_name = "brisel";
Display* display = nullptr;
Window window = 0;
XErrorHandler earlier_handler = nullptr;
// Counts the times the window was hidden, so that only the latest chain of
// checks goes on.
int hidden_count = 0;
bool hidden = false;
// Checks of an unmapped window, in milliseconds apart.
constexpr unsigned check_every_ms = 250;

// Ends at once: the handlers that exit() would run (freeglut's and the GL
// library's) talk to the window or the connection that is gone, and their
// errors would come back here.
[[noreturn]] void gone(const char* why) {
    std::fprintf(stderr, "%s: %s\n", program_name, why);
    std::fflush(nullptr);
    std::_Exit(1);
}

// Any request on a destroyed window fails with an error naming it (a swap,
// a check): the program ends there. Other errors go to the handler there
// was, Xlib's own report.
int onError(Display* d, XErrorEvent* error) {
    if (error->resourceid == window) gone("the window was destroyed by another X client");
    return earlier_handler != nullptr ? earlier_handler(d, error) : 0;
}

int onConnectionLost(Display*) { gone("the connection to the X server was lost"); }

// A round trip: the error handler ends the program if the window is gone.
void checkWindow() {
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
}

void checkWhileHidden(int count) {
    if (!hidden || count != hidden_count) return;
    checkWindow();
    glutTimerFunc(check_every_ms, checkWhileHidden, count);
}

}  // namespace

void start(const char* program) {
    program_name = program;
    display = glXGetCurrentDisplay();
    window = static_cast<Window>(glXGetCurrentDrawable());
    if (display == nullptr || window == 0) return;
    earlier_handler = XSetErrorHandler(onError);
    XSetIOErrorHandler(onConnectionLost);
}

void visibility(int state) {
    if (display == nullptr || window == 0) return;
    hidden = state != GLUT_VISIBLE;
    if (!hidden) return;
    checkWindow();
    glutTimerFunc(check_every_ms, checkWhileHidden, ++hidden_count);
}

#else

void start(const char*) {}
void visibility(int) {}

#endif

}  // namespace window_watch
