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
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/state_options.h"
#include "sim/constants.h"
#include "sim/flip2d.h"
#include "legacy/state.h"
#include "app/viewer_input.h"
#include "sim/world.h"
#include "sim/scene_file.h"
#include "surface/mass_surface.h"
#include "parallel/wait_policy.h"
#include "viewer/draw.h"
#include "viewer/layout.h"
#include "viewer/options.h"
#include "viewer/overlay.h"
#include "viewer/pacing.h"
#include "viewer/window_watch.h"
#include "viewer/panel.h"
#include "image/png_file.h"
#include "legacy/default_world.h"
#include "io/state.h"
#include "io/export.h"
#include "io/video.h"

namespace flip2d {
// Viewport and view for a window of w x h pixels.
void reshape(int w, int h);
}  // namespace flip2d

namespace {

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One simulation as the window shows it: its world, the square it is drawn
// in, and the particles as its last step drew them (the step draws before
// it moves them, so a redraw while paused uses these to show the same
// picture; empty until the first step after a set-up, when the scene is
// drawn as it stands).
struct Half {
    brisel::World* world = nullptr;
    layout::Viewport picture;
    std::vector<draw::Dot> dots;
    bool have_dots = false;
    flip2d::WindowStatus figures;  // of the picture on screen
    std::string label;             // shown over the picture when comparing
};

// Everything the window keeps besides the simulations: one, or two side by
// side when comparing a switch (on at the left, off at the right, every
// other setting the same). The pacing and the pause belong to the window.
struct Window {
    int width = 500;
    int height = 500;
    Half halves[2];
    int shown = 1;             // halves in use
    char compared_key = 0;     // the compared switch's key, disabled
    int pushed_half = 0;       // the half a drag started in
    layout::Viewport picture;  // the first half's square: the mouse maps onto it
    bool paused = false;
    bool realtime = false;
    int pending_steps = 0;       // presses of 'n' not yet stepped
    bool save_requested = false; // 'f': save the picture at the next redraw
    bool waiting = false;        // a timer will wake the idle callback
    long step = 0;               // steps since the scene was set up
    pacing::Pacer pacer{brisel::dt};
    pacing::StepRate rate{0.5};
    bool overlay_shown = true;   // 'h' hides the overlay text
    int tanks_width = 500;       // the window's width left of the panel
    cli::Simulation given;       // the options the scene and grid came from
    bool pressure_chosen = false;  // a solve asked for, kept when the grid changes
    int panel_buttons = 0;       // buttons pressed over the panel, not yet released
    double draw_ms = 0.0;        // of the first half's drawing in the step just taken
    // Key x: the step on screen exported into the current folder (the left
    // half's world when comparing), with one collection for the session.
    std::unique_ptr<brisel::io::Exporter> exporter;
    long loaded_step = 0;  // the step of a state the window went on from
    // Key v: a video of the window, started at the next redraw; it takes
    // the redraws of the steps nearest to each frame's time, counted in
    // steps since it started, so it plays in real time.
    bool record_requested = false;
    brisel::io::VideoWriter video;
    std::unique_ptr<brisel::io::FrameClock> video_clock;
    long recorded_steps = 0;
    long video_first_step = 0;
    std::vector<unsigned char> video_pixels;
};

Window window;

void idle();

// Figures of a simulation as it stands, for the statistics row. The mass
// sums the liquid's shares in double, as the headless runner's column does.
void measure(const brisel::World& w, flip2d::WindowStatus& figures) {
    figures.step = window.step;
    figures.particles = w.particles.size();
    figures.seeded = 0;
    figures.mass = 0.0;
    for (const _particle* q : w.particles) {
        if (q->type != FLUID) continue;
        if (q->gen != 0) ++figures.seeded;
        for (const _mass& share : q->mass_list) figures.mass += share.m;
    }
}

void drawHalf(Half& half) {
    if (half.picture.side <= 0) return;
    draw::setupView(half.picture);
    if (half.have_dots)
        draw::scene(*half.world, half.dots);
    else
        draw::scene(*half.world);
}

// What the overlay and the panel show: the figures of the picture on
// screen (the first half's), and the settings as they are now, so that a
// key changes its row at once, also while paused.
flip2d::WindowStatus statusNow() {
    flip2d::WindowStatus status = window.halves[0].figures;
    const brisel::World& w = *window.halves[0].world;
    status.mass_surface = w.surface == mass_surface::Kind::mass;
    status.scene = w.scene.name;
    status.grid = w.grid.n;
    status.substeps = w.substeps;
    status.step_time = w.step;
    status.cfl = w.cfl;
    status.volume_correction = w.volume_correction != 0;
    status.paused = window.paused;
    status.realtime = window.realtime;
    status.behind = window.realtime && window.pacer.behind();
    status.rate_known = window.rate.known();
    status.steps_per_second = window.rate.perSecond();
    status.recording = window.video.isOpen() || window.record_requested;
    return status;
}

// The overlay over the first half (the statistics are the first half's),
// and each half's label when comparing. With the panel built in, the
// window's own rows are shown there instead.
void drawOverlay() {
    if (window.picture.side <= 0 || !window.overlay_shown) return;
    overlay::draw(window.picture, window.width, window.height, statusNow(), !panel::available());
    for (int k = 0; k < window.shown && window.shown > 1; ++k)
        overlay::label(window.halves[k].picture, window.width, window.height, window.halves[k].label);
}

void drawPicture() {
    for (int k = 0; k < window.shown; ++k) {
        if (!window.halves[k].have_dots) measure(*window.halves[k].world, window.halves[k].figures);
        drawHalf(window.halves[k]);
    }
    drawOverlay();
}

// A step's drawing point: keep what it draws, then draw it. The overlay
// follows once every half has stepped.
void drawFrame(brisel::World&, void* context) {
    const double begin = wallSeconds();
    Half& half = window.halves[reinterpret_cast<std::size_t>(context)];
    draw::collectDots(*half.world, half.dots);
    half.have_dots = true;
    measure(*half.world, half.figures);
    drawHalf(half);
    if (&half == &window.halves[0]) window.draw_ms = 1000.0 * (wallSeconds() - begin);
}

// Reads the whole window (margins included) back from the buffer just
// drawn and writes it next to where the program was started.
void savePicture() {
    const std::string name = png_file::nameForStep(window.step);
    std::string error;
    bool ok = false;
    if (window.width > 0 && window.height > 0) {
        const int w = window.width, h = window.height;
        std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        ok = png_file::write(name, rgb, w, h, 3, png_file::Rows::bottom_up, error);
    } else {
        error = "the window has no picture (zero size)";
    }
    if (ok)
        std::printf("saved %s (%d x %d, step %ld)\n", name.c_str(), window.width, window.height, window.step);
    else
        std::fprintf(stderr, "brisel: could not save %s: %s\n", name.c_str(), error.c_str());
    std::fflush(stdout);
}

// Writes the left (or only) simulation's state next to where the program
// was started, named by its step, to go on from with --load-state. Between
// steps, as every key is handled.
void saveState() {
    const std::string name = brisel::io::numberedName("brisel.state", window.step);
    try {
        brisel::io::saveState(*window.halves[0].world, name);
        std::printf("saved %s (step %ld)\n", name.c_str(), window.step);
    } catch (const brisel::io::StateError& e) {
        std::fprintf(stderr, "brisel: could not save %s: %s\n", name.c_str(), cli::oneLine(e.what()).c_str());
    }
    std::fflush(stdout);
}

// ---- exports and video -------------------------------------------------------

void exportStep() {
    if (!window.exporter) {
        window.exporter = std::make_unique<brisel::io::Exporter>(".", brisel::io::Format::vtk);
        // A window that went on from a saved state keeps the steps before it.
        if (window.loaded_step > 0) window.exporter->continueFrom(window.loaded_step);
    }
    std::string error;
    if (window.exporter->write(*window.halves[0].world, window.step, error)) {
        std::string names;
        for (const std::string& name : window.exporter->written())
            if (name != brisel::io::collection_name) names += (names.empty() ? "" : " ") + name;
        std::printf("exported %s (step %ld)\n", names.c_str(), window.step);
    } else {
        std::fprintf(stderr, "brisel: could not export step %ld: %s\n", window.step, cli::oneLine(error).c_str());
    }
    std::fflush(stdout);
}

void stopRecording(const char* why) {
    if (!window.video.isOpen()) return;
    const std::string name = window.video.path();
    const long long frames = window.video.frames();
    const int w = window.video.width(), h = window.video.height();
    std::string error;
    if (window.video.close(error))
        std::printf("saved %s (%s frames, %ld steps from step %ld, %d x %d)%s\n", name.c_str(),
                    std::to_string(frames).c_str(), window.recorded_steps, window.video_first_step, w, h, why);
    else
        std::fprintf(stderr, "brisel: could not finish %s: %s\n", name.c_str(), cli::oneLine(error).c_str());
    window.video_clock.reset();
    std::fflush(stdout);
}

// Hands the picture just drawn to the video `frames` times. The window's
// pixels are read from the bottom left, an even number of rows and columns
// (as H.264 needs them).
void recordFrames(int frames) {
    if (frames <= 0 || !window.video.isOpen()) return;
    const int w = window.video.width(), h = window.video.height();
    window.video_pixels.resize(static_cast<std::size_t>(w) * h * 3);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, window.video_pixels.data());
    for (int k = 0; k < frames; ++k) {
        std::string error;
        if (!window.video.frame(window.video_pixels.data(), error)) {
            std::fprintf(stderr, "brisel: recording %s stopped: %s\n", window.video.path().c_str(),
                         cli::oneLine(error).c_str());
            window.video_clock.reset();
            return;
        }
    }
}

void startRecording() {
    const std::string name = brisel::io::stepFileName("brisel", window.step, "mp4");
    const int w = window.width - window.width % 2, h = window.height - window.height % 2;
    std::string error;
    if (!window.video.open(name, w, h, 3, true, brisel::io::default_video_fps, error)) {
        std::fprintf(stderr, "brisel: could not record %s: %s\n", name.c_str(), cli::oneLine(error).c_str());
        return;
    }
    window.video_clock = std::make_unique<brisel::io::FrameClock>(brisel::io::default_video_fps,
                                                                  brisel::io::StepTime(window.halves[0].world->step));
    window.recorded_steps = 0;
    window.video_first_step = window.step;
    std::printf("recording %s (%d x %d, %d frames a second of simulated time)\n", name.c_str(), w, h,
                brisel::io::default_video_fps);
    std::fflush(stdout);
    recordFrames(window.video_clock->due(0));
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

// The plots follow the first half, measured as the headless runner measures
// a step: once it has ended, its time without the drawing.
void recordStep(double step_ms) {
    if (!panel::available()) return;
    panel::Sample sample;
    headless::measureWorld(*window.halves[0].world, sample);
    sample.step_ms = step_ms;
    panel::record(sample);
}

void applyPanel(const panel::Requests& asked);

void drawPanel() {
    if (!panel::shown()) return;
    panel::State state;
    const brisel::World& w = *window.halves[0].world;
    state.correction = w.correction;
    state.splitting = w.splitting;
    state.jittered = w.jittered;
    state.stuck_reposition = w.stuck_reposition;
    state.compared_key = window.compared_key;
    state.mass_surface = w.surface == mass_surface::Kind::mass;
    state.pressure = w.pressure_solver;
    state.scene = window.given.scene;
    state.grid = w.grid.n;
    state.physics = panel::physicsOf(w);
    state.status = statusNow();
    const panel::Requests asked = panel::draw(state, window.tanks_width, window.width, window.height);
    draw::setupView(window.picture);
    applyPanel(asked);
}

void display() {
    glClear(GL_COLOR_BUFFER_BIT);
    const bool stepped = stepDue();
    if (stepped) {
        ++window.step;
        double first_ms = 0.0;
        for (int k = 0; k < window.shown; ++k) {
            const double begin = wallSeconds();
            flip2d::display(*window.halves[k].world);
            if (k == 0) first_ms = 1000.0 * (wallSeconds() - begin) - window.draw_ms;
        }
        drawOverlay();
        const double now = wallSeconds();
        window.pacer.setStep(window.halves[0].world->step);
        window.pacer.stepped(now);
        window.rate.stepped(now);
        recordStep(first_ms);
    } else {
        drawPicture();
    }
    drawPanel();
    if (window.record_requested) {
        window.record_requested = false;
        startRecording();
    } else if (stepped && window.video_clock) {
        recordFrames(window.video_clock->due(++window.recorded_steps));
    }
    if (window.save_requested) {
        window.save_requested = false;
        savePicture();
    }
    glutSwapBuffers();
    if ((window.paused && window.pending_steps > 0) || panel::wantsFrame()) glutPostRedisplay();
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

// The tanks take the window but for the panel's strip at the right.
void layOut(int w, int h) {
    window.width = w;
    window.height = h;
    // A video keeps the size it started with.
    if (window.video.isOpen() && (w - w % 2 != window.video.width() || h - h % 2 != window.video.height()))
        stopRecording("; stopped as the window was resized");
    const int tanks = panel::shown() ? std::max(0, w - panel::width) : w;
    window.tanks_width = tanks;
    if (window.shown == 1) {
        window.halves[0].picture = layout::pictureSquare(tanks, h);
    } else {
        // Each half holds its own centred square.
        const int left = tanks / 2;
        window.halves[0].picture = layout::pictureSquare(left, h);
        window.halves[1].picture = layout::pictureSquare(tanks - left, h);
        window.halves[1].picture.x += left;
    }
    window.picture = window.halves[0].picture;
    // The mouse maps a picture square onto the unit square.
    win_x = win_y = window.picture.side;
    draw::setupView(window.picture);
}

void reshape(int w, int h) { layOut(w, h); }

// The window grows by the panel's width as it opens and shrinks as it
// closes, so the tanks keep their pixels. The layout takes the size asked
// for at once (the next frame already shows it), and the size the window
// really gets when it comes.
void togglePanel() {
    if (!panel::available()) return;
    const bool show = !panel::shown();
    panel::setShown(show);
    const int w = std::max(1, window.width + (show ? panel::width : -panel::width));
    glutReshapeWindow(w, window.height);
    layOut(w, window.height);
}

// The scene as set up anew is what the window shows: step 0, fresh plots,
// and while paused the new scene's own surface (no step draws it).
void setUpAgain() {
    window.step = 0;
    for (Half& half : window.halves) half.have_dots = false;
    for (int k = 0; k < window.shown; ++k)
        if (window.paused) flip2d::surfaceOfSetUp(*window.halves[k].world);
    restartClocks();
    if (panel::available()) panel::clearHistory();
}

// Every switch and reset acts on both halves; the compared switch's key
// does nothing, so the halves keep differing in it alone.
void simulationKey(unsigned char key) {
    if (window.shown == 1) {
        flip2d::keyDown(key);
        return;
    }
    if (key == window.compared_key) return;
    for (int k = 0; k < window.shown; ++k) flip2d::keyDown(*window.halves[k].world, key);
}

// A key of the window or of its simulations, from the keyboard or the panel.
void windowKey(unsigned char key) {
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
        case 'k': saveState(); break;
        case 'h': window.overlay_shown = !window.overlay_shown; break;
        case '\t': togglePanel(); break;
        case 'x': exportStep(); break;
        case 'v':
            if (window.video.isOpen())
                stopRecording("");
            else
                window.record_requested = !window.record_requested;
            break;
        case 'r':
            simulationKey(key);
            setUpAgain();
            break;
        default: simulationKey(key); break;
    }
    // The overlay shows every switch, so even a paused window redraws.
    glutPostRedisplay();
}

void keyboard(unsigned char key, int, int) {
    // Text typed into the panel (a scene file's path) is the panel's.
    if (key != '\t' && panel::takesKeys()) {
        panel::keyboard(key, true);
        glutPostRedisplay();
        return;
    }
    windowKey(key);
}

// A press over the panel is the panel's, and so is the drag that follows
// until its button is released: it never pushes the liquid. A drag that
// starts over a tank pushes, wherever it goes.
bool panelMouse(int button, int state, int x, int y) {
    const int bit = button >= 0 && button < 16 ? 1 << button : 0;
    if (state == GLUT_DOWN) {
        if (!panel::shown() || mstat == 0 || !panel::mouseButton(button, state, x, y, window.tanks_width)) return false;
        window.panel_buttons |= bit;
    } else {
        if ((window.panel_buttons & bit) == 0) return false;
        window.panel_buttons &= ~bit;
        panel::mouseButton(button, state, x, y, window.tanks_width);
    }
    glutPostRedisplay();
    return true;
}

// A drag pushes the liquid under the cursor; comparing, it pushes both
// halves at the same place, mapped through the half it started in.
// The right button drags an obstacle instead (the one under the cursor,
// or a new disc in a scene without any).
void mouse(int button, int state, int x, int y) {
    if (panelMouse(button, state, x, y)) return;
    if (window.shown > 1 && state == GLUT_DOWN) window.pushed_half = x >= window.halves[1].picture.x ? 1 : 0;
    const layout::PicturePixel p = layout::toPicture(window.halves[window.pushed_half].picture, window.height, x, y);
    if (button == GLUT_RIGHT_BUTTON) {
        flip2d::obstacleButton(state, p.x, p.y, window.shown > 1 ? window.halves[1].world : nullptr);
        glutPostRedisplay();
        return;
    }
    flip2d::mouseButton(state, p.x, p.y);
}

void motion(int x, int y) {
    if (window.panel_buttons != 0) {
        if (panel::motion(x, y)) glutPostRedisplay();
        return;
    }
    const layout::PicturePixel p = layout::toPicture(window.halves[window.pushed_half].picture, window.height, x, y);
    flip2d::mouseMotion(p.x, p.y, window.shown > 1 ? window.halves[1].world : nullptr);
}

void passiveMotion(int x, int y) {
    if (panel::shown()) panel::passiveMotion(x, y, window.tanks_width);
    if (panel::wantsFrame()) glutPostRedisplay();
}

void keyboardUp(unsigned char key, int, int) {
    panel::keyboard(key, false);
    if (panel::wantsFrame()) glutPostRedisplay();
}

void special(int key, int, int) {
    if (!panel::takesKeys()) return;
    panel::special(key, true);
    glutPostRedisplay();
}

void specialUp(int key, int, int) {
    panel::special(key, false);
    if (panel::wantsFrame()) glutPostRedisplay();
}

// A new scene or grid from the panel: every half is set up anew with it.
// A scene that cannot be read leaves everything as it is and says why in
// the panel.
void setScene(const std::string& name, int grid) {
    cli::Simulation given = window.given;
    given.scene = name;
    given.grid = grid;
    scene::Description chosen;
    try {
        chosen = brisel::app::chosenScene(given);
    } catch (const scene::Error& e) {
        panel::setSceneMessage(cli::oneLine(e.what()));
        return;
    }
    panel::setSceneMessage("");
    for (int k = 0; k < window.shown; ++k) {
        brisel::World& w = *window.halves[k].world;
        if (grid != w.grid.n) {
            const brisel::PressureSolver solve = w.pressure_solver;
            w.resize(grid);
            if (window.pressure_chosen) w.pressure_solver = solve;
        }
        w.scene = chosen;
        flip2d::init(w);
    }
    window.given = given;
    setUpAgain();
}

// What the panel asked for, as the same keys would do it.
void applyPanel(const panel::Requests& asked) {
    for (unsigned char key : asked.keys) windowKey(key);
    if (asked.set_pressure) {
        window.pressure_chosen = true;
        for (int k = 0; k < window.shown; ++k) window.halves[k].world->pressure_solver = asked.pressure;
    }
    if (asked.set_physics)
        for (int k = 0; k < window.shown; ++k) panel::applyPhysics(asked.physics, *window.halves[k].world);
    if (asked.set_scene) setScene(asked.scene, asked.grid);
    if (!asked.keys.empty() || asked.set_pressure || asked.set_scene || asked.set_physics) glutPostRedisplay();
}

// The switch named `name` of a world, and its key.
int& switchOf(brisel::World& w, const std::string& name) {
    if (name == "correction") return w.correction;
    if (name == "jittered") return w.jittered;
    if (name == "stuck-reposition") return w.stuck_reposition;
    return w.splitting;
}
char keyOf(const std::string& name) {
    if (name == "correction") return 'c';
    if (name == "jittered") return 'j';
    if (name == "stuck-reposition") return 'p';
    return 's';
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
    window.given = parsed.options.simulation;
    window.pressure_chosen = !window.given.pressure.empty();

    // The simulations are set up before the window opens, so that a bad
    // scene is refused without one.
    const cli::Simulation& given = parsed.options.simulation;
    const std::string& state_file = parsed.options.load_state;
    const bool loaded = !state_file.empty();
    brisel::World& first = brisel::defaultWorld();
    static std::unique_ptr<brisel::World> second;
    scene::Description chosen;
    try {
        if (loaded)
            brisel::io::loadState(state_file, first);
        else
            chosen = brisel::app::chosenScene(given);
    } catch (const scene::Error& e) {
        std::fprintf(stderr, "brisel: --scene: %s\n", cli::oneLine(e.text()).c_str());
        return 2;
    } catch (const brisel::io::StateError& e) {
        std::fprintf(stderr, "brisel: --load-state: %s\n", cli::oneLine(state_file + ": " + e.what()).c_str());
        return 2;
    }
    if (loaded)
        brisel::app::applyGiven(first, given, parsed.options.surface_given);
    else
        brisel::app::applyOptions(first, given, chosen);
    window.halves[0].world = &first;
    window.step = static_cast<long>(first.steps);
    window.loaded_step = window.step;
    if (!parsed.options.compare.empty()) {
        second = std::make_unique<brisel::World>(first.grid.n);
        // Both halves go on from the same state: the second is a copy of the
        // first as loaded.
        if (loaded) {
            brisel::io::decodeState(brisel::io::encodeState(first), *second);
            brisel::app::applyGiven(*second, given, parsed.options.surface_given);
        } else {
            brisel::app::applyOptions(*second, given, chosen);
        }
        switchOf(first, parsed.options.compare) = 1;
        switchOf(*second, parsed.options.compare) = 0;
        window.halves[1].world = second.get();
        window.shown = 2;
        window.compared_key = keyOf(parsed.options.compare);
        window.halves[0].label = parsed.options.compare + " on";
        window.halves[1].label = parsed.options.compare + " off";
        win_x = 2 * win_y;
    }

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
    window_watch::start("brisel");
    glutVisibilityFunc(window_watch::visibility);
    glutIdleFunc(window.paused ? nullptr : idle);
    glutKeyboardFunc(keyboard);
    glutMouseFunc(mouse);
    glutMotionFunc(motion);
    glutDisplayFunc(display);
    glutReshapeFunc(reshape);
    if (panel::available()) {
        // The panel's hover, and the keys of its text field.
        glutPassiveMotionFunc(passiveMotion);
        glutKeyboardUpFunc(keyboardUp);
        glutSpecialFunc(special);
        glutSpecialUpFunc(specialUp);
        panel::init();
    }
    glClearColor(0, 0, 0, 1);
    for (int k = 0; k < window.shown; ++k) {
        brisel::World& w = *window.halves[k].world;
        if (!loaded) {
            flip2d::init(w);
            // Paused at the start, the first picture is the scene's own.
            if (window.paused) flip2d::surfaceOfSetUp(w);
        }
        w.draw_hook = drawFrame;
        w.draw_context = reinterpret_cast<void*>(static_cast<std::size_t>(k));
    }
    // Blending is drawing state, so it is set here rather than by the
    // simulation's scene set-up; it persists across resets.
    draw::setupBlending();
    // A video being recorded is finished however the program ends (the
    // quit key and closing the window both exit from inside GLUT).
    std::atexit([] { stopRecording(""); });
    restartClocks();
    glutMainLoop();
    return 0;
}
