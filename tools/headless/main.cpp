// brisel-headless: the simulation of the window program without a window.
// Prints CSV figures of the run and, on request, saves the pictures the
// window would show.
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

#include "app/settings.h"
#include "app/state_options.h"
#include "sim/constants.h"
#include "sim/flip2d.h"
#include "legacy/default_world.h"
#include "legacy/state.h"
#include "sim/scene_file.h"
#include "sim/world.h"
#include "parallel/wait_policy.h"
#include "options.h"
#include "progress.h"
#include "surface/mass_surface.h"
#include "pressure/solver.h"
#include "io/export.h"
#include "runner.h"
#include "stats/stats.h"
#include "io/state.h"
#ifdef BRISEL_HEADLESS_PICTURES
#include "frames.h"
#endif

namespace {

constexpr bool pictures_built =
#ifdef BRISEL_HEADLESS_PICTURES
    true;
#else
    false;
#endif

// Exit status of a usage error: nothing has been run.
constexpr int usage_status = 2;
// Exit status of a run that could not make or save its pictures or write
// its figures.
constexpr int failure_status = 1;

// Every message is one line: the bytes of the user's arguments it quotes
// are escaped.
void fail(const std::string& message) {
    std::fprintf(stderr, "brisel-headless: %s\n", headless::escaped(message).c_str());
}

// The signal that asked the run to stop (0: none). Once the run has begun
// the handler only sets it; the step loop looks at it between steps, so
// that a row is never cut off half-way and the figures printed so far stay
// a valid CSV.
volatile std::sig_atomic_t stop_signal = 0;
// Until then (reading, checking and laying out the scene, which a large
// scene on a fine grid makes long, or a file that will not come), nothing
// has been printed and nothing needs finishing: a signal ends the program
// at once, with the status a stopped run has.
volatile std::sig_atomic_t setting_up = 1;

void writeError(const char* text, std::size_t size) {
#ifdef _WIN32
    (void)_write(2, text, static_cast<unsigned>(size));
#else
    (void)!write(2, text, size);
#endif
}

extern "C" void requestStop(int signal) {
    if (setting_up == 0) {
        stop_signal = signal;
        return;
    }
    static const char interrupted[] = "brisel-headless: stopped by SIGINT during the set-up\n";
    static const char terminated[] = "brisel-headless: stopped by SIGTERM during the set-up\n";
    if (signal == SIGINT)
        writeError(interrupted, sizeof interrupted - 1);
    else
        writeError(terminated, sizeof terminated - 1);
    std::_Exit(128 + signal);
}

void installSignalHandlers() {
#ifdef _WIN32
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
#else
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // Writes interrupted by the signal carry on; a second signal ends the
    // program at once, for a run that hangs in a write to a stalled pipe.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM}) {
        // A signal ignored from the start stays ignored, as a shell asks of
        // the programs it starts in the background.
        struct sigaction before;
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
    // A reader that went away (`brisel-headless | head`) makes the next
    // write fail with EPIPE, which ends the run with a message, instead of
    // killing the program silently.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

const char* signalName(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    return "a signal";
}

// Writes text to stdout and hands it on at once, so that a write error is
// seen at the row that caused it. Returns false with a message otherwise.
bool writeOut(const std::string& text, std::string& error) {
    errno = 0;
    const bool written = std::fputs(text.c_str(), stdout) >= 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (written && flushed) return true;
    error = std::string("cannot write to standard output") + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    brisel::preferPassiveWait(argv);
    installSignalHandlers();
    headless::Options options;
    std::string error;
    if (!headless::parseOptions(argc, argv, options, error)) {
        fail(error);
        return usage_status;
    }
    if (options.help) {
        headless::Defaults defaults;
        defaults.splitting = splitting != 0;
        defaults.correction = correction != 0;
        defaults.jittered = jittered != 0;
        defaults.stuck_reposition = stuck_reposition != 0;
        defaults.pictures = pictures_built;
        for (const std::string& name : scene::built_in_names())
            defaults.scenes += (defaults.scenes.empty() ? "" : ", ") + name;
        if (!writeOut(headless::usage(defaults), error)) {
            fail(error);
            return failure_status;
        }
        return 0;
    }
    // The scene is read and checked on its grid, or the saved state read
    // and checked whole, before anything runs.
    brisel::World& world = brisel::defaultWorld();
    const bool loaded = !options.load_state.empty();
    scene::Description chosen;
    if (loaded) {
        try {
            brisel::io::loadState(options.load_state, world);
        } catch (const brisel::io::StateError& e) {
            fail("--load-state: " + options.load_state + ": " + e.what());
            return usage_status;
        }
        if (world.steps > INT_MAX - options.steps) {
            fail("--steps: " + std::to_string(options.steps) + " steps after the saved step " +
                 std::to_string(world.steps) + " would pass step " + std::to_string(INT_MAX));
            return usage_status;
        }
    } else {
        try {
            chosen = brisel::app::chosenScene(options.simulation);
        } catch (const scene::Error& e) {
            fail("--scene: " + e.text());
            return usage_status;
        }
    }
    // Steps first + 1 … last run; rows, pushes and saved states count steps
    // on from a loaded state's.
    const int first_step = static_cast<int>(world.steps);
    const int last_step = first_step + options.steps;
    if (!options.save_state.empty()) {
        try {
            brisel::io::checkSaveTarget(options.save_state);
        } catch (const brisel::io::StateError& e) {
            fail("--save-state: " + options.save_state + ": " + e.what());
            return usage_status;
        }
    }
    if (!options.frames.empty()) {
#ifdef BRISEL_HEADLESS_PICTURES
        if (!frames::checkFolder(options.frames, error)) {
            fail(error);
            return usage_status;
        }
        if (!frames::start(options.frames, options.frame_every, options.frame_format, error)) {
            fail("--frames: " + error);
            return failure_status;
        }
        frames::setLastStep(last_step);
#else
        fail("--frames: this build has no picture support (it needs the window's OpenGL drawing, EGL, libpng and the BMP writer, which the Windows variant leaves out)");
        return usage_status;
#endif
    }
    // ---- exports and video: the folder is made and the video started
    // before anything runs.
    std::unique_ptr<brisel::io::Exporter> exporter;
    if (!options.export_folder.empty()) {
        if (!brisel::io::prepareFolder(options.export_folder, error)) {
            fail("--export: " + error);
            return usage_status;
        }
        exporter = std::make_unique<brisel::io::Exporter>(options.export_folder, options.export_format);
        if (loaded) exporter->continueFrom(first_step);
    }
    if (!options.video.empty()) {
#ifdef BRISEL_HEADLESS_PICTURES
        if (!frames::checkVideoFile(options.video, error)) {
            fail(error);
            return usage_status;
        }
        if (!frames::startVideo(options.video, options.video_fps, error)) {
            fail("--video: " + error);
            return failure_status;
        }
#else
        fail("--video: this build has no picture support (it needs the window's OpenGL drawing, EGL, libpng and the BMP writer, which the Windows variant leaves out)");
        return usage_status;
#endif
    }
#ifdef _OPENMP
    if (options.threads > 0) omp_set_num_threads(options.threads);
#endif
    // The scene's own switch defaults (or the loaded state's switches), then
    // the ones given here; all are read by the scene set-up (jittered) and
    // by every step.
    if (loaded) {
        brisel::app::applyGiven(world, options.simulation, options.surface_given);
    } else {
        brisel::app::applyOptions(world, options.simulation, chosen);
        flip2d::init();
    }
#ifdef BRISEL_HEADLESS_PICTURES
    frames::drawSetUp(first_step, world.step);
#endif
    // From here a signal stops the run after the step it is in.
    setting_up = 0;

    headless::Row row;
    row.step = first_step;
    // The scene as set up: no surface, solve or step time yet. A state
    // saved after a step has them, as the run that saved it printed them
    // (its step time aside).
    headless::measureWorld(world, row);
    if (!writeOut(headless::csvHeader() + "\n" + headless::csvLine(row) + "\n", error)) {
        fail(error + "; stopped before step " + std::to_string(first_step + 1));
        return failure_status;
    }
    int status = 0;
    headless::Progress progress(stderr, options.steps);
    // A signal while the first row was written stops the run before its
    // first step.
    const int end_step = stop_signal != 0 ? first_step : last_step;
    const int digits = headless::frameDigits(last_step);
    const int stopped_after = headless::runSteps(first_step + 1, end_step, [&](int step) {
        for (const headless::Drag& drag : options.drags)
            if (drag.step == step) flip2d::motion(drag.x, drag.y, drag.dx, drag.dy);
#ifdef BRISEL_HEADLESS_PICTURES
        frames::setStep(step);
#endif
        const auto begin = std::chrono::steady_clock::now();
        flip2d::display();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
#ifdef BRISEL_HEADLESS_PICTURES
        ms -= frames::lastCaptureMs();
        if (frames::failed(error)) {
            progress.finish();
            fail(error + "; stopped after step " + std::to_string(step));
            status = failure_status;
            return false;
        }
#endif
        progress.stepDone(step - first_step);
        if (options.save_every > 0 && step % options.save_every == 0) {
            const std::string name = brisel::io::numberedName(options.save_state, step, digits);
            try {
                brisel::io::saveState(world, name);
            } catch (const brisel::io::StateError& e) {
                progress.finish();
                fail(std::string("--save-every: ") + e.what() + "; stopped after step " + std::to_string(step));
                status = failure_status;
                return false;
            }
        }
        // The state the step leaves, as the row below measures it.
        if (exporter && step % options.export_every == 0 && !exporter->write(world, step, error)) {
            progress.finish();
            fail("--export: " + error + "; stopped after step " + std::to_string(step));
            status = failure_status;
            return false;
        }
        // A run stopped by a signal ends with the row of its last step, as
        // a finished run does.
        if (!headless::rowDue(step, last_step, options.every) && stop_signal == 0) return true;
        row = headless::Row();
        row.step = step;
        headless::measureWorld(world, row);
        row.step_ms = ms;
        if (!writeOut(headless::csvLine(row) + "\n", error)) {
            progress.finish();
            fail(error + "; stopped after step " + std::to_string(step));
            status = failure_status;
            return false;
        }
        return stop_signal == 0;
    });
    progress.finish();
#ifdef BRISEL_HEADLESS_PICTURES
    // The video ends with the last step drawn, also when a signal stopped
    // the run, so that the file is complete.
    std::string video_error;
    if (!frames::finishVideo(video_error)) {
        fail(video_error);
        if (status == 0) status = failure_status;
    }
#endif
    if (status != 0) return status;
    // The state of the last step run, also when a signal stopped the run,
    // so that it can go on from there.
    if (!options.save_state.empty()) {
        try {
            brisel::io::saveState(world, options.save_state);
        } catch (const brisel::io::StateError& e) {
            fail(std::string("--save-state: ") + e.what() + " (the state after step " + std::to_string(stopped_after) + ")");
            return failure_status;
        }
    }
    if (stop_signal != 0) {
        const int signal = stop_signal;
        fail(std::string("stopped by ") + signalName(signal) + " after step " + std::to_string(stopped_after));
        return 128 + signal;
    }
    return 0;
}
