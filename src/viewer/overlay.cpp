#include "viewer/overlay.h"

#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

#include <string>

void drawBitmapString(const char* s) {
    for (; *s != '\0'; ++s) glutBitmapCharacter(GLUT_BITMAP_HELVETICA_12, *s);
}

namespace overlay {

// Row n sits at (25 / side, 1 - (20 n + 30) / side) in view coordinates,
// which in a 500 x 500 window is the position the rows have always had.
void draw(const layout::Viewport& v, const flip2d::WindowStatus& status) {
    if (v.side <= 0) return;
    glPointSize(1);
    glColor4d(1, 1, 1, 1);
    glColor4d(1, 1, 1, 1);
    const double side = v.side;
    const int rows = flip2d::overlay_rows + flip2d::window_rows;
    for (int n = 0; n < rows; ++n) {
        glRasterPos2d(25.0 / side, 1.0 - (20.0 * n + 30.0) / side);
        const std::string text =
            n < flip2d::overlay_rows ? flip2d::overlayRow(n) : flip2d::windowRow(n - flip2d::overlay_rows, status);
        if (!text.empty()) drawBitmapString(text.c_str());
    }
}

}  // namespace overlay
