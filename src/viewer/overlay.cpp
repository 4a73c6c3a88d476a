#include "viewer/overlay.h"

#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

#include <string>

#include "sim/constants.h"
#include "viewer/draw.h"
#include "legacy/default_world.h"

void drawBitmapString(const char* s) {
    for (; *s != '\0'; ++s) glutBitmapCharacter(GLUT_BITMAP_HELVETICA_12, *s);
}

namespace overlay {

// Row n sits at (25 / side, 1 - (20 n + 30) / side) in the square's view
// coordinates, which in a 500 x 500 window is where the rows have always
// been; here that point is turned into window pixels.
void draw(const layout::Viewport& v, int w, int h, const flip2d::WindowStatus& status, bool window_rows) {
    if (v.side <= 0 || w <= 0 || h <= 0) return;
    glViewport(0, 0, w, h);
    glLoadIdentity();
    glOrtho(0, w, 0, h, -1, 1);
    glPointSize(1);
    glColor4d(1, 1, 1, 1);
    glColor4d(1, 1, 1, 1);
    const double side = v.side;
    const double margin = brisel::half_cell;
    const double span = 1.0 + 2.0 * margin;
    const int rows = flip2d::overlay_rows + (window_rows ? flip2d::window_rows : 0);
    for (int n = 0; n < rows; ++n) {
        const double x = 25.0 / side, y = 1.0 - (20.0 * n + 30.0) / side;
        glRasterPos2d(v.x + (x + margin) / span * side, v.y + (y + margin) / span * side);
        const std::string text =
            n < flip2d::overlay_rows ? flip2d::overlayRow(n) : flip2d::windowRow(n - flip2d::overlay_rows, status);
        if (!text.empty()) drawBitmapString(text.c_str());
    }
    draw::setupView(v);
}

void label(const layout::Viewport& v, int w, int h, const std::string& text) {
    if (v.side <= 0 || w <= 0 || h <= 0 || text.empty()) return;
    glViewport(0, 0, w, h);
    glLoadIdentity();
    glOrtho(0, w, 0, h, -1, 1);
    glColor4d(1, 1, 1, 1);
    int width = 0;
    for (char c : text) width += glutBitmapWidth(GLUT_BITMAP_HELVETICA_12, c);
    // Inside the wall ring, clear of the overlay rows of the left square.
    glRasterPos2d(v.x + v.side - width - 25, v.y + v.side - 30);
    drawBitmapString(text.c_str());
    draw::setupView(v);
}

}  // namespace overlay
