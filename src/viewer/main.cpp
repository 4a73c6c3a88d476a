// The window program: one GLUT window, one simulation step per redraw.
#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

#include "core/flip2d.h"
#include "core/state.h"
#include "core/viewer_input.h"
#include "core/wait_policy.h"
#include "viewer/draw.h"
#include "viewer/overlay.h"

namespace flip2d {
// Viewport and view for a window of w x h pixels.
void reshape(int w, int h);
}  // namespace flip2d

namespace {

void drawFrame() {
    draw::scene();
    overlay::draw();
}

void display() {
    glClear(GL_COLOR_BUFFER_BIT);
    flip2d::display();
    glutSwapBuffers();
}

void idle() { glutPostRedisplay(); }

void reshape(int w, int h) {
    win_x = w;
    win_y = h;
    flip2d::reshape(w, h);
}

void keyboard(unsigned char key, int, int) { flip2d::keyDown(key); }

void mouse(int, int state, int x, int y) { flip2d::mouseButton(state, x, y); }

void motion(int x, int y) { flip2d::mouseMotion(x, y); }

}  // namespace

namespace flip2d {

void reshape(int w, int h) { draw::setupView(w, h); }

}  // namespace flip2d

int main(int argc, char** argv) {
    brisel::preferPassiveWait(argv);
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA);
    glutInitWindowPosition(100, 100);
    glutInitWindowSize(win_x, win_y);
    glutCreateWindow(argv[0]);
    glutIdleFunc(idle);
    glutKeyboardFunc(keyboard);
    glutMouseFunc(mouse);
    glutMotionFunc(motion);
    glutDisplayFunc(display);
    glutReshapeFunc(reshape);
    glClearColor(0, 0, 0, 1);
    flip2d::init();
    // Blending is drawing state, so it is set here rather than by the
    // simulation's scene set-up; it persists across resets.
    draw::setupBlending();
    flip2d::setDrawHook(drawFrame);
    glutMainLoop();
    return 0;
}
