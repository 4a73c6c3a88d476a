#include "viewer/draw.h"

#ifdef __APPLE__
#include <OpenGL/gl.h>
#else
#include <GL/gl.h>
#endif

#include "core/constants.h"
#include "core/state.h"

namespace draw {

void setupBlending() {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void setupView(int w, int h) {
    glViewport(0, 0, w, h);
    glLoadIdentity();
    const float margin = brisel::half_cell;
    glOrtho(-margin, 1.0 + margin, -margin, 1.0 + margin, -1, 1);
}

void scene() {}

}  // namespace draw
