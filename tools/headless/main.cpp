// brisel-headless: the simulation of the window program without a window.
// Prints CSV figures of the run and, on request, saves the pictures the
// window would show.
#include <chrono>
#include <cstdio>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/constants.h"
#include "core/flip2d.h"
#include "core/state.h"
#include "core/scene_file.h"
#include "core/world.h"
#include "options.h"
#include "pressure/implicit.h"
#include "pressure/solver.h"
#include "stats.h"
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
// Exit status of a run that could not make or save its pictures.
constexpr int failure_status = 1;

void fail(const std::string& message) { std::fprintf(stderr, "brisel-headless: %s\n", message.c_str()); }

void apply(headless::Switch state, int& flag) {
    if (state == headless::Switch::on) flag = 1;
    if (state == headless::Switch::off) flag = 0;
}

void printRow(const headless::Row& row) { std::printf("%s\n", headless::csvLine(row).c_str()); }

}  // namespace

int main(int argc, char** argv) {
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
        std::printf("%s", headless::usage(defaults).c_str());
        return 0;
    }
    // The scene is read and checked on its grid before anything runs.
    scene::Description chosen;
    try {
        chosen = scene::find(options.scene, options.grid);
    } catch (const scene::Error& e) {
        fail(std::string("--scene: ") + e.what());
        return usage_status;
    }
    if (!options.frames.empty()) {
#ifdef BRISEL_HEADLESS_PICTURES
        if (!frames::checkFolder(options.frames, error)) {
            fail(error);
            return usage_status;
        }
        if (!frames::start(options.frames, options.frame_every, error)) {
            fail("--frames: " + error);
            return failure_status;
        }
#else
        fail("--frames: this build has no picture support (it needs the window's OpenGL drawing, EGL and the BMP writer, which the Windows variant leaves out)");
        return usage_status;
#endif
    }
#ifdef _OPENMP
    if (options.threads > 0) omp_set_num_threads(options.threads);
#endif
    // The scene's own switch defaults, then the ones given here; all are
    // read by the scene set-up (jittered) and by every step.
    brisel::World& world = brisel::defaultWorld();
    if (options.grid != world.grid.n) world.resize(options.grid);
    world.scene = chosen;
    if (!options.pressure.empty())
        world.pressure_solver =
            options.pressure == "multigrid" ? brisel::PressureSolver::multigrid : brisel::PressureSolver::ic0;
    brisel::applySceneSwitches(world);
    apply(options.splitting, splitting);
    apply(options.correction, correction);
    apply(options.jittered, jittered);
    apply(options.stuck_reposition, stuck_reposition);
    flip2d::init();

    std::printf("%s\n", headless::csvHeader().c_str());
    headless::Row row;
    headless::measure(particles, A, world.grid.n, row);
    printRow(row);  // the scene as set up: no surface, solve or step time yet
    for (int step = 1; step <= options.steps; ++step) {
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
            std::fflush(stdout);
            fail("--frames: " + error + "; stopped after step " + std::to_string(step));
            return failure_status;
        }
#endif
        if (step % options.every != 0 && step != options.steps) continue;
        row = headless::Row();
        row.step = step;
        headless::measure(particles, A, world.grid.n, row);
        row.area = implicit::liquidArea(SL, world.grid.n);
        row.cg_iterations = solver::lastIterations();
        row.step_ms = ms;
        printRow(row);
    }
    return std::fflush(stdout) == 0 ? 0 : failure_status;
}
