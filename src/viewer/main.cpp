// The window program: one GLUT window showing the simulation, one step per
// redraw, or paced to the wall clock, or paused and stepped by hand.
#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/flip2d.h"
#include "core/state.h"
#include "core/viewer_input.h"
#include "core/wait_policy.h"
#include "viewer/draw.h"
#include "viewer/layout.h"
#include "viewer/options.h"
#include "viewer/overlay.h"
#include "viewer/pacing.h"
#include "viewer/png_file.h"

namespace flip2d {
// Viewport and view for a window of w x h pixels.
void reshape(int w, int h);
}  // namespace flip2d

namespace {

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Everything the window keeps besides the simulation. A second simulation
// drawn beside the first would get its own picture square and its own
// snapshot; the pacing and the pause belong to the window.
struct Window {
    int width = 500;
    int height = 500;
    layout::Viewport picture;  // the square the picture is drawn in
    bool paused = false;
    bool realtime = false;
    int pending_steps = 0;       // presses of 'n' not yet stepped
    bool save_requested = false; // 'f': save the picture at the next redraw
    bool waiting = false;        // a timer will wake the idle callback
    long step = 0;               // steps since the scene was set up
    pacing::Pacer pacer{brisel::dt};
    pacing::StepRate rate{0.5};
    // The particles as the last step drew them: the step draws before it
    // moves them, so a redraw while paused uses these to show the same
    // picture. Empty until the first step after a set-up; until then the
    // scene is drawn as it stands.
    std::vector<draw::Dot> dots;
    bool have_dots = false;
    flip2d::WindowStatus figures;  // of the picture on screen
};

Window window;

void idle();

// Figures of the simulation as it stands, for the statistics row. The mass
// sums the liquid's shares in double, as the headless runner's column does.
void measure(flip2d::WindowStatus& figures) {
    figures.step = window.step;
    figures.particles = particles.size();
    figures.seeded = 0;
    figures.mass = 0.0;
    for (const _particle* q : particles) {
        if (q->type != FLUID) continue;
        if (q->gen != 0) ++figures.seeded;
        for (const _mass& share : q->mass_list) figures.mass += share.m;
    }
}

void drawPicture() {
    if (window.picture.side <= 0) return;
    if (window.have_dots)
        draw::scene(window.dots);
    else
        draw::scene();
    flip2d::WindowStatus status = window.figures;
    status.paused = window.paused;
    status.realtime = window.realtime;
    status.behind = window.realtime && window.pacer.behind();
    status.steps_per_second = window.paused ? 0.0 : window.rate.perSecond();
    overlay::draw(window.picture, window.width, window.height, status);
}

// The step's drawing point: keep what it draws, then draw it.
void drawFrame() {
    draw::collectDots(window.dots);
    window.have_dots = true;
    measure(window.figures);
    drawPicture();
}

// Reads the whole window (margins included) back from the buffer just
// drawn and writes it next to where the program was started.
void savePicture() {
    const std::string name = png_file::nameForStep(window.step);
    std::string error;
    bool ok = false;
    if (window.width > 0 && window.height > 0) {
        const int w = window.width, h = window.height;
        std::vector<unsigned char> bottom_up(static_cast<std::size_t>(w) * h * 3);
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, bottom_up.data());
        std::vector<unsigned char> rgb(bottom_up.size());
        const std::size_t row = static_cast<std::size_t>(w) * 3;
        for (int y = 0; y < h; ++y)
            std::copy_n(bottom_up.data() + (h - 1 - y) * row, row, rgb.data() + y * row);
        ok = png_file::write(name, w, h, rgb, error);
    } else {
        error = "the window has no picture (zero size)";
    }
    if (ok)
        std::printf("saved %s (%d x %d, step %ld)\n", name.c_str(), window.width, window.height, window.step);
    else
        std::fprintf(stderr, "brisel: could not save %s: %s\n", name.c_str(), error.c_str());
    std::fflush(stdout);
}

bool stepDue() {
    if (window.save_requested) return false;  // save the picture on screen
    if (window.paused) {
        if (window.pending_steps == 0) return false;
        --window.pending_steps;
        return true;
    }
    return !window.realtime || window.pacer.due(wallSeconds());
}

void display() {
    glClear(GL_COLOR_BUFFER_BIT);
    if (stepDue()) {
        ++window.step;
        flip2d::display();
        const double now = wallSeconds();
        window.pacer.stepped(now);
        window.rate.stepped(now);
    } else {
        if (!window.have_dots) measure(window.figures);
        drawPicture();
    }
    if (window.save_requested) {
        window.save_requested = false;
        savePicture();
    }
    glutSwapBuffers();
    if (window.paused && window.pending_steps > 0) glutPostRedisplay();
}

void wake(int) {
    window.waiting = false;
    if (!window.paused) glutIdleFunc(idle);
}

// Unpaced, every idle moment is a frame. Paced, the program sleeps in a
// GLUT timer until the next step is due, so it does not spin.
void idle() {
    if (window.realtime) {
        const double wait = window.pacer.wait(wallSeconds());
        if (wait > 0.0) {
            glutIdleFunc(nullptr);
            if (!window.waiting) {
                window.waiting = true;
                glutTimerFunc(static_cast<unsigned>(std::max(1.0, std::ceil(wait * 1000.0))), wake, 0);
            }
            return;
        }
    }
    glutPostRedisplay();
}

void restartClocks() {
    const double now = wallSeconds();
    window.pacer.start(now);
    window.rate.restart(now);
}

void reshape(int w, int h) {
    window.width = w;
    window.height = h;
    window.picture = layout::pictureSquare(w, h);
    // The mouse maps the picture square onto the unit square.
    win_x = win_y = window.picture.side;
    draw::setupView(window.picture);
}

void keyboard(unsigned char key, int, int) {
    switch (key) {
        case ' ':
            window.paused = !window.paused;
            window.pending_steps = 0;
            if (!window.paused) restartClocks();
            glutIdleFunc(window.paused ? nullptr : idle);
            break;
        case 'n':
            if (window.paused) ++window.pending_steps;
            break;
        case 't':
            window.realtime = !window.realtime;
            restartClocks();
            if (!window.paused) glutIdleFunc(idle);
            break;
        case 'f': window.save_requested = true; break;
        case 'r':
            flip2d::keyDown(key);
            window.step = 0;
            window.have_dots = false;
            restartClocks();
            break;
        default: flip2d::keyDown(key); break;
    }
    // The overlay shows every switch, so even a paused window redraws.
    glutPostRedisplay();
}

void mouse(int, int state, int x, int y) {
    const layout::PicturePixel p = layout::toPicture(window.picture, window.height, x, y);
    flip2d::mouseButton(state, p.x, p.y);
}

void motion(int x, int y) {
    const layout::PicturePixel p = layout::toPicture(window.picture, window.height, x, y);
    flip2d::mouseMotion(p.x, p.y);
}

}  // namespace

namespace flip2d {

void reshape(int w, int h) { draw::setupView(layout::pictureSquare(w, h)); }

}  // namespace flip2d

int main(int argc, char** argv) {
    brisel::preferPassiveWait(argv);
    const viewer::ParseResult parsed = viewer::parseOptions(argc, argv);
    if (parsed.exit) {
        std::fputs(parsed.message.c_str(), parsed.exit_status == 0 ? stdout : stderr);
        std::fputc('\n', parsed.exit_status == 0 ? stdout : stderr);
        return parsed.exit_status;
    }
    window.paused = parsed.options.paused;
    window.realtime = parsed.options.realtime;

    std::vector<std::string> glut_strings = parsed.glut_arguments;
    std::vector<char*> glut_argv;
    for (std::string& s : glut_strings) glut_argv.push_back(&s[0]);
    glut_argv.push_back(nullptr);
    int glut_argc = static_cast<int>(glut_strings.size());
    glutInit(&glut_argc, glut_argv.data());
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA);
    glutInitWindowPosition(100, 100);
    glutInitWindowSize(win_x, win_y);
    glutCreateWindow(argv[0]);
    glutIdleFunc(window.paused ? nullptr : idle);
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
    restartClocks();
    glutMainLoop();
    return 0;
}
