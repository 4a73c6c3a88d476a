#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "sim/world.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

using brisel::World;
using namespace brisel::test;

// What one run of a built-in scene showed.
struct SceneRun {
    std::string scene;
    int grid = 40;
    bool drags = false;
    // Filled by the run.
    std::string failure;
    std::size_t most_seeded = 0;
    bool fed_to_the_end = false;  // a source still pours in at the end
    float peak = 0.0f, late_mean = 0.0f;
};

// Two pushes that throw the liquid about, at the scale of the tank.
const std::vector<Drag> pushes = {
    {200, 0.3f, 0.15f, 0.04f, 0.06f},
    {201, 0.32f, 0.17f, 0.04f, 0.06f},
    {600, 0.6f, 0.2f, -0.05f, 0.05f},
};

// 1500 steps of one scene in a world of its own, on the calling thread.
void runScene(SceneRun& r) {
    World w(r.grid);
    w.scene = scene::find(r.scene, r.grid);
    brisel::applySceneSwitches(w);
    flip2d::init(w);
    const std::size_t originals = originalCount(w);
    const double mass = liquidMass(w);
    double late_sum = 0.0;
    int late_count = 0;
    for (int s = 1; s <= 1500 && r.failure.empty(); ++s) {
        runSteps(w, s, s, r.drags ? pushes : std::vector<Drag>{});
        float fastest = 0.0f;
        for (const _particle* q : w.particles) {
            if (q->type != FLUID) continue;
            if (!(std::isfinite(q->pos[0]) && std::isfinite(q->pos[1]) && std::isfinite(q->vel[0]) &&
                  std::isfinite(q->vel[1])))
                r.failure = "not a number at step " + std::to_string(s);
            fastest = std::max(fastest, std::hypot(q->vel[0], q->vel[1]));
            // A substepped step ends with its liquid off the walls, after
            // the position correction too; a step of one substep may leave
            // a particle the correction moved in a wall cell until its next
            // advection, and is checked at the end of the run only.
            if (w.cfl > 0.0 && r.failure.empty() &&
                w.A[w.sort->cellIndex(q->pos[0])][w.sort->cellIndex(q->pos[1])] == WALL)
                r.failure = "liquid in a wall cell after step " + std::to_string(s);
        }
        // Sources and drains move mass in and out; the books balance
        // exactly after every step (sums of whole quanta in double).
        if (r.failure.empty() && liquidMass(w) != mass + w.mass_in - brisel::massOut(w))
            r.failure = "mass " + std::to_string(liquidMass(w)) + " is not the scene's + in - out after step " +
                        std::to_string(s);
        r.peak = std::max(r.peak, fastest);
        r.most_seeded = std::max(r.most_seeded, seededCount(w));
        if (s > 1400) {
            late_sum += fastest;
            ++late_count;
        }
    }
    r.late_mean = static_cast<float>(late_sum / late_count);
    for (const scene::Source& source : w.scene.sources) r.fed_to_the_end = r.fed_to_the_end || source.stop > 1400 * w.step;
    if (!r.failure.empty()) return;
    const bool closed = w.scene.sources.empty() && w.scene.drains.empty();
    if (closed && std::fabs(liquidMass(w) - mass) > 1e-6 * mass)
        r.failure = "mass " + std::to_string(liquidMass(w)) + " of " + std::to_string(mass);
    else if (closed && originalCount(w) != originals)
        r.failure = std::to_string(originalCount(w)) + " originals of " + std::to_string(originals);
    else if (liquidMass(w) < 0.1 * mass)
        r.failure = "the tank ran dry: mass " + std::to_string(liquidMass(w)) + " of " + std::to_string(mass);
    const double wall = w.grid.cells(1);
    for (const _particle* q : w.particles) {
        if (q->type != FLUID || !r.failure.empty()) continue;
        if (q->pos[0] < wall || q->pos[0] > 1 - wall || q->pos[1] < wall || q->pos[1] > 1 - wall) {
            r.failure = "liquid outside the tank";
        } else if (w.A[w.sort->cellIndex(q->pos[0])][w.sort->cellIndex(q->pos[1])] == WALL) {
            r.failure = "liquid in a wall cell";
        }
    }
}

// Every built-in scene at two grid sizes, left alone and pushed: sound for
// 1500 steps, and the splashes throw sheets that seeding fills. The runs are
// independent worlds, so they run side by side on threads of their own.
TEST(SceneRuns, BuiltInScenesStaySoundAndSplash) {
    std::vector<SceneRun> runs;
    for (const std::string& name : scene::built_in_names())
        for (int grid : {40, 80})
            for (bool drags : {false, true}) {
                SceneRun r;
                r.scene = name;
                r.grid = grid;
                r.drags = drags;
                runs.push_back(r);
            }
    const unsigned width = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t first = 0; first < runs.size(); first += width) {
        std::vector<std::thread> team;
        for (std::size_t k = first; k < std::min(runs.size(), first + width); ++k)
            team.emplace_back([&runs, k] {
                setThreads(1);
                runScene(runs[k]);
            });
        for (std::thread& t : team) t.join();
    }
    for (const SceneRun& r : runs) {
        SCOPED_TRACE(r.scene + " at " + std::to_string(r.grid) + (r.drags ? ", pushed" : ""));
        EXPECT_EQ(r.failure, "");
        if (!r.fed_to_the_end) {
            EXPECT_LT(r.late_mean, 0.5f * r.peak) << "peak " << r.peak;
        }
        if (r.scene == "drop" || r.scene == "double-dam-break") {
            EXPECT_GT(r.most_seeded, 0u);
        }
    }
}

}  // namespace
