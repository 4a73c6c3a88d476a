#include "viewer/overlay.h"

#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

#include <string>

#include "core/viewer_input.h"

void drawBitmapString(const char* s) {
    for (; *s != '\0'; ++s) glutBitmapCharacter(GLUT_BITMAP_HELVETICA_12, *s);
}

namespace overlay {

void draw() {
    glPointSize(1);
    glColor4d(1, 1, 1, 1);
    glColor4d(1, 1, 1, 1);
    const int w = glutGet(GLUT_WINDOW_WIDTH);
    const int h = glutGet(GLUT_WINDOW_HEIGHT);
    for (int n = 0; n < flip2d::overlay_rows; ++n) {
        glRasterPos2d(25.0 / w, 1.0 - (20.0 * n + 30.0) / h);
        const std::string text = flip2d::overlayRow(n);
        if (!text.empty()) drawBitmapString(text.c_str());
    }
}

}  // namespace overlay
