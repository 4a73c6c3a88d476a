// Whole frame steps, driven headless (no drawing hook unless a test installs
// one to look at the state at the drawing point), checked for what users of
// the simulation rely on: exact mass, particles in the tank, no
// not-a-number, seeding only when switched on, settling, repeatable
// one-thread runs, and the arithmetic the step does itself.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "sim/world.h"
#include "sim/constants.h"
#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "legacy/state.h"
#include "transfer/advection.h"
#include "transfer/mapper.h"
#include "bins/sorter.h"
#include "sheet/shares.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

using brisel::N;
using brisel::NF;

// The scene's liquid: 660 particles of unit mass.
constexpr double scene_mass = 660.0;
constexpr std::size_t scene_liquid = 660;
constexpr std::size_t scene_walls = 245;
// Shares are whole quanta of 2^-24 that seeding splits and collapse hands
// back exactly, so their sum (in double, exact for such numbers) is the
// scene's mass to the last bit, at any thread count and after any run.
constexpr double mass_tolerance = 0.0;

// A push as the mouse gives it, just before the 1-based step `step`.
struct Drag {
    int step;
    float x, y, dx, dy;
};
// Two frames of a strong push up and to the right through the liquid block
// throw a sheet off its top that seeding fills (well over a hundred seeded
// particles within 30 steps, at any thread count, jittered or not); a later
// sideways push through the splash stretches it again.
const std::vector<Drag> stretching_drags = {
    {20, 0.15f, 0.25f, 0.04f, 0.08f},
    {21, 0.17f, 0.27f, 0.04f, 0.08f},
    {150, 0.5f, 0.15f, -0.04f, 0.06f},
};

using brisel::test::setThreads;

// The drawing hook is a plain function pointer; tests install a closure.
std::function<void()> on_draw;
void drawTrampoline() {
    if (on_draw) on_draw();
}

// One step as the window runs it: the pushes of this step, then the step.
void step(int number, const std::vector<Drag>& drags) {
    for (const Drag& g : drags)
        if (g.step == number) flip2d::motion(g.x, g.y, g.dx, g.dy);
    flip2d::display();
}

// The conserved quantity: every share of every liquid particle.
double liquidMass() {
    double total = 0.0;
    for (const _particle* q : particles)
        if (q->type == FLUID)
            for (const _mass& e : q->mass_list) total += e.m;
    return total;
}

std::size_t seededCount() {
    std::size_t n = 0;
    for (const _particle* q : particles) n += q->type == FLUID && q->gen != 0;
    return n;
}

float largestLiquidSpeed() {
    float top = 0.0f;
    for (const _particle* q : particles)
        if (q->type == FLUID) top = std::fmax(top, std::hypot(q->vel[0], q->vel[1]));
    return top;
}

template <class Grid>
std::string firstNonFinite(const char* name, Grid g, int ni, int nj) {
    for (int i = 0; i < ni; ++i)
        for (int j = 0; j < nj; ++j)
            if (!std::isfinite(static_cast<double>(g[i][j]))) {
                std::ostringstream out;
                out << name << "[" << i << "][" << j << "] = " << g[i][j];
                return out.str();
            }
    return "";
}

// The first broken invariant of the current state, or "" if there is none:
// the mass of the shares, the population of originals and walls, shares
// naming live originals (at most one share per original), liquid inside the unit square, finite particle
// fields and grids, and (with `may_seed` false) no seeded particle.
std::string firstViolation(bool may_seed) {
    std::ostringstream out;
    const double mass = liquidMass();
    if (!(std::fabs(mass - scene_mass) <= mass_tolerance)) {
        out.precision(10);
        out << "liquid mass " << mass;
        return out.str();
    }
    std::set<const _particle*> originals;
    std::size_t walls = 0;
    for (const _particle* q : particles) {
        if (q->type == WALL) ++walls;
        if (q->type == FLUID && q->gen == 0) originals.insert(q);
    }
    if (originals.size() != scene_liquid || walls != scene_walls) {
        out << originals.size() << " original liquid and " << walls << " wall particles";
        return out.str();
    }
    for (std::size_t k = 0; k < particles.size(); ++k) {
        const _particle* q = particles[k];
        out << "particle " << k << " (gen " << int(q->gen) << ") ";
        const float fields[] = {q->pos[0], q->pos[1], q->vel[0],    q->vel[1],    q->force[0],
                                q->force[1], q->dens, q->avg_pos[0], q->avg_pos[1], q->mass};
        for (float f : fields)
            if (!std::isfinite(f)) return out.str() + "has a non-finite field";
        if (q->type != FLUID) {
            out.str("");
            continue;
        }
        if (!may_seed && q->gen != 0) return out.str() + "was seeded with splitting off";
        if (q->pos[0] < 0.0f || q->pos[0] > 1.0f || q->pos[1] < 0.0f || q->pos[1] > 1.0f) {
            out << "left the tank: (" << q->pos[0] << ", " << q->pos[1] << ")";
            return out.str();
        }
        std::set<const _particle*> origins;
        for (const _mass& e : q->mass_list) {
            if (!std::isfinite(e.m) || originals.count(e.origin) == 0)
                return out.str() + "has a share that is not finite or names no live original";
            if (!origins.insert(e.origin).second) return out.str() + "has two shares of one original";
        }
        out.str("");
    }
    for (const std::string& bad :
         {firstNonFinite("u[0]", u[0], NF, N), firstNonFinite("u[1]", u[1], N, NF),
          firstNonFinite("u_save[0]", u_save[0], NF, N), firstNonFinite("u_save[1]", u_save[1], N, NF),
          firstNonFinite("p", p, N, N), firstNonFinite("d", d, N, N), firstNonFinite("L", L, N, N),
          firstNonFinite("SL", SL, N, N)})
        if (!bad.empty()) return bad;
    return "";
}

std::vector<char> cellFlags() {
    std::vector<char> flags;
    for (int i = 0; i < N; ++i) flags.insert(flags.end(), A[i], A[i] + N);
    return flags;
}

// The bits of every particle's position and velocity, in list order.
std::vector<std::uint32_t> particleBits() {
    std::vector<std::uint32_t> bits;
    for (const _particle* q : particles) {
        for (float f : {q->pos[0], q->pos[1], q->vel[0], q->vel[1]}) {
            std::uint32_t b;
            std::memcpy(&b, &f, sizeof b);
            bits.push_back(b);
        }
        bits.push_back(static_cast<std::uint32_t>(q->gen));
    }
    return bits;
}

// Every test starts from the scene set up in a fresh default world, with
// the program's switches.
class FrameStep : public brisel::test::FreshWorld {
protected:
    void SetUp() override {
        FreshWorld::SetUp();
        flip2d::init();
    }
    void TearDown() override {
        on_draw = nullptr;
        FreshWorld::TearDown();
    }

    // Replaces the scene's population by hand-placed liquid particles (no
    // walls), each owning its own mass.
    static void clearPopulation() {
        for (_particle* q : particles) sheet::destroyParticle(q);
        particles.clear();
        sort->sort(particles, 0);
    }
    static _particle* addLiquid(float x, float y, float vx, float vy) {
        _particle* q = new _particle();
        q->pos[0] = x;
        q->pos[1] = y;
        q->vel[0] = vx;
        q->vel[1] = vy;
        q->type = FLUID;
        q->dens = 1.0f;
        q->mass = 1.0f;
        q->mass_list.push_back({1.0f, q});
        particles.push_back(q);
        return q;
    }
    static void installHook(std::function<void()> body) {
        on_draw = std::move(body);
        flip2d::setDrawHook(drawTrampoline);
    }
};

// ---- whole runs checked for their invariants at every step ---------------

struct RunCase {
    const char* name;
    int splitting;
    int correction;
    int threads;
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class FrameStepRun : public FrameStep, public ::testing::WithParamInterface<RunCase> {};

TEST_P(FrameStepRun, MassBoundsAndFinitenessHoldAtEveryStepThroughStretchingDrags) {
    const RunCase& c = GetParam();
    splitting = c.splitting;
    correction = c.correction;
    setThreads(c.threads);
    ASSERT_EQ(firstViolation(false), "") << "the scene as set up";
    std::size_t most_seeded = 0;
    double worst_mass = 0.0;
    float lowest = 1.0f, highest = 0.0f;
    for (int s = 1; s <= 300; ++s) {
        step(s, stretching_drags);
        ASSERT_EQ(firstViolation(c.splitting != 0), "") << "after step " << s;
        most_seeded = std::max(most_seeded, seededCount());
        worst_mass = std::max(worst_mass, std::fabs(liquidMass() - scene_mass));
        for (const _particle* q : particles)
            if (q->type == FLUID)
                for (float x : q->pos) {
                    lowest = std::fmin(lowest, x);
                    highest = std::fmax(highest, x);
                }
    }
    if (c.splitting) {
        EXPECT_GE(most_seeded, 50u) << "the drags stretched no sheet that seeding filled";
    }
    std::cout << c.name << ": at most " << most_seeded << " seeded, mass off by at most " << worst_mass
              << ", liquid coordinates in [" << lowest << ", " << highest << "]\n";
}

INSTANTIATE_TEST_SUITE_P(Switches, FrameStepRun,
                         ::testing::Values(RunCase{"splitting_one_thread", 1, 1, 1},
                                           RunCase{"splitting_four_threads", 1, 1, 4},
                                           RunCase{"splitting_off", 0, 1, 4},
                                           RunCase{"correction_off", 1, 0, 4}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// Without pushes the dam break falls, splashes and settles: the largest
// liquid speed peaks early and dies down to a small fraction of the peak.
// Over the last 250 of 3000 steps the largest speed averages 0.4 % to 2.6 %
// of the peak (3.7, at step 46) and reaches at most 7 % of it; multi-thread
// runs differ in their random draws, so the limits leave room.
TEST_F(FrameStep, LiquidSettlesWithoutDrags) {
    float peak = 0.0f, tail_top = 0.0f;
    double tail_sum = 0.0;
    int peak_step = 0;
    const int steps = 3000, tail_steps = 250;
    for (int s = 1; s <= steps; ++s) {
        flip2d::display();
        const float speed = largestLiquidSpeed();
        if (speed > peak) {
            peak = speed;
            peak_step = s;
        }
        if (s > steps - tail_steps) {
            tail_top = std::fmax(tail_top, speed);
            tail_sum += speed;
        }
    }
    const double tail_mean = tail_sum / tail_steps;
    std::cout << "peak speed " << peak << " at step " << peak_step << "; over the last " << tail_steps
              << " steps the largest speed averages " << tail_mean << ", at most " << tail_top << "\n";
    EXPECT_GT(peak, 1.0f) << "the liquid never fell";
    EXPECT_LT(peak_step, 500);
    EXPECT_LT(tail_mean, 0.1 * peak);
    EXPECT_LT(tail_top, 0.25f * peak);
    EXPECT_EQ(firstViolation(true), "");
}


// A pool at rest across the tank, with the position correction on and off,
// stays at rest on the default solve of each grid size. Its mean sideways
// velocity shows a drift: the same small push in every step, which tilts
// the surface over thousands of steps until the pool sloshes. With the
// solve stopped on its mean squared residual alone the largest speed
// reached 2.6e-4 at grid 40 and 4.6e-5 at grid 80 within these 20 steps, and
// the mean sideways velocity -3e-5 and -6e-6; now they stay below 1e-6 and
// 1e-8.
TEST(StillPool, StaysStillWithoutASidewaysDrift) {
    const std::string pool = R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.3]}]})";
    for (int n : {40, 80})
        for (int correction : {1, 0}) {
            SCOPED_TRACE("grid " + std::to_string(n) + (correction ? ", correction on" : ", correction off"));
            brisel::World w(n);
            w.scene = scene::parse(pool, "pool.json", n);
            brisel::applySceneSwitches(w);
            w.correction = correction;
            flip2d::init(w);
            float fastest = 0.0f;
            double sideways = 0.0;
            for (int s = 1; s <= 20; ++s) {
                flip2d::display(w);
                double sum = 0.0;
                int liquid = 0;
                for (const _particle* q : w.particles) {
                    if (q->type != FLUID) continue;
                    fastest = std::fmax(fastest, std::hypot(q->vel[0], q->vel[1]));
                    sum += q->vel[0];
                    ++liquid;
                }
                sideways = sum / liquid;
            }
            EXPECT_LT(fastest, 1e-5f);
            EXPECT_LT(std::fabs(sideways), 1e-7);
        }
}


// ---- what happens after the drawing point ---------------------------------

// A copy of the population at the drawing point, with each share's origin as
// an index into the list, and the grids advection reads.
struct Snapshot {
    std::vector<_particle> records;
    std::vector<std::vector<std::size_t>> origins;
    std::vector<char> flags;
    std::vector<float> faces;

    template <class F>
    static void eachFace(F&& f) {
        for (int i = 0; i < NF; ++i)
            for (int j = 0; j < N; ++j) f(u[0][i][j]);
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < NF; ++j) f(u[1][i][j]);
    }

    void take() {
        std::map<const _particle*, std::size_t> index;
        for (std::size_t k = 0; k < particles.size(); ++k) index[particles[k]] = k;
        records.clear();
        origins.clear();
        for (const _particle* q : particles) {
            records.push_back(*q);
            origins.emplace_back();
            for (const _mass& e : q->mass_list) origins.back().push_back(index.at(e.origin));
        }
        flags.clear();
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) flags.push_back(A[i][j]);
        faces.clear();
        eachFace([this](float& v) { faces.push_back(v); });
    }

    // Replaces the live state by fresh copies of the snapshot.
    void restore() const {
        for (_particle* q : particles) sheet::destroyParticle(q);
        particles.clear();
        for (const _particle& r : records) particles.push_back(new _particle(r));
        for (std::size_t k = 0; k < particles.size(); ++k)
            for (std::size_t e = 0; e < origins[k].size(); ++e)
                particles[k]->mass_list[e].origin = particles[origins[k][e]];
        std::size_t n = 0;
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) A[i][j] = flags[n++];
        n = 0;
        eachFace([this, &n](float& v) { v = faces[n++]; });
    }
};

// With the correction off, a step ends with exactly the positions and
// velocities that advection leaves: replaying advection alone from the
// state at the drawing point (same rand() state) gives the same bits. With
// the correction on the same replay differs, which shows the comparison
// sees a pass that runs after advection.
// The advection leaves the bins holding every particle where it is, in
// list order, exactly as a new binning of the list does: the correction
// works on them as they are. Checked after every step's advection on a
// fine grid whose liquid is thrown against the walls (the push out of the
// walls moves particles across cells in most steps; stuck particles are
// removed or repositioned now and then), on one thread and on several.
TEST(AdvectionBins, LeftAsANewBinningLeavesThem) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        brisel::test::setThreads(threads);
        brisel::World w(64);
        w.splitting = 1;
        flip2d::init(w);
        struct Check {
            const brisel::World* world;
            int steps = 0, differing = 0;
        } check{&w};
        w.stage_context = &check;
        w.stage_hook = [](const char* stage, void* context) {
            if (stage == nullptr || std::strcmp(stage, "advection") != 0) return;
            Check& c = *static_cast<Check*>(context);
            const brisel::World& world = *c.world;
            sorter fresh(world.sort->n);
            fresh.sort(world.particles, 0);
            bool same = true;
            for (int i = 0; i < fresh.n && same; ++i)
                for (int j = 0; j < fresh.n && same; ++j) same = world.sort->cells[i][j] == fresh.cells[i][j];
            ++c.steps;
            c.differing += same ? 0 : 1;
        };
        // Every substep ends with an advection.
        int advections = 0;
        for (int s = 1; s <= 300; ++s) {
            brisel::test::runSteps(w, s, s,
                                   {{20, 0.15f, 0.1f, 0.3f, 0.05f}, {80, 0.3f, 0.1f, -0.3f, 0.2f},
                                    {150, 0.5f, 0.2f, 0.2f, -0.3f}, {220, 0.2f, 0.3f, 0.4f, 0.4f}});
            advections += w.substeps;
        }
        EXPECT_EQ(check.steps, advections);
        EXPECT_GT(advections, 300);  // the pushes make steps of several substeps
        EXPECT_EQ(check.differing, 0);
    }
    brisel::test::setThreads(1);
}

TEST_F(FrameStep, WithoutCorrectionTheStepEndsWithAdvectionsResult) {
    setThreads(1);
    for (int s = 1; s <= 40; ++s) step(s, stretching_drags);  // a splash with seeded particles
    ASSERT_GT(seededCount(), 0u);

    Snapshot at_draw;
    installHook([&] {
        at_draw.take();
        brisel::defaultWorld().random.seed(77);
    });
    auto replayDiffers = [&](int s) {
        step(s, {});
        const std::vector<std::uint32_t> stepped = particleBits();
        const std::vector<char> stepped_flags = cellFlags();
        at_draw.restore();
        brisel::defaultWorld().random.seed(77);
        advect_particle();
        EXPECT_EQ(cellFlags(), stepped_flags) << "step " << s;
        return particleBits() != stepped;
    };
    correction = 0;
    for (int s = 41; s <= 60; ++s) EXPECT_FALSE(replayDiffers(s)) << "step " << s;
    correction = 1;
    EXPECT_TRUE(replayDiffers(61));
}

// Particle velocity after the update is 0.1 w + 0.9 v where the grid change
// is 0: two lone liquid particles a cell apart in open air (no liquid cell,
// no wall, so no pressure and no boundary touches their faces) read a grid
// velocity w that mixes both, and keep nine tenths of their own.
TEST_F(FrameStep, FlipPicBlendWhereTheGridDidNotChange) {
    splitting = 0;
    clearPopulation();
    struct Start {
        float x, y, vx, vy;
    } starts[] = {{0.4875f, 0.5125f, 1.0f, 0.5f}, {0.5125f, 0.5125f, -1.0f, -0.5f}};
    std::vector<_particle*> pair;
    for (const Start& s : starts) pair.push_back(addLiquid(s.x, s.y, s.vx, s.vy));
    int checked = 0;
    installHook([&] {
        for (std::size_t k = 0; k < pair.size(); ++k) {
            const _particle* q = pair[k];
            float change[2], w[2];
            mapper::fetchVelocity(const_cast<float*>(q->pos), change, u_save, N);
            mapper::fetchVelocity(const_cast<float*>(q->pos), w, u, N);
            ASSERT_EQ(change[0], 0.0f);
            ASSERT_EQ(change[1], 0.0f);
            // The old velocity: the start plus this step's gravity.
            const float v[2] = {starts[k].vx, starts[k].vy + static_cast<float>(0.0 - brisel::gravity_step)};
            for (int a = 0; a < 2; ++a) {
                EXPECT_GT(std::fabs(w[a] - v[a]), 0.05f) << "PIC and FLIP should differ here";
                EXPECT_EQ(q->vel[a], static_cast<float>((1.0 - 0.9) * w[a] + 0.9 * v[a])) << k << ", " << a;
            }
            ++checked;
        }
    });
    flip2d::display();
    EXPECT_EQ(checked, 2);
}

// The pressure gradient at the surface uses ghost pressures: a block of two
// liquid cells (two unit masses each, L = -0.4) in open air (L = 1.6) sees
// the air beside a liquid cell of pressure p as (1.6 / -0.4) p = -4 p (for
// p = 2 that is -8), and the face between the two liquid cells the plain
// difference. The grid change of the step (u_save) across each face is the
// gradient times -1/dx.
TEST_F(FrameStep, GhostPressuresAtTheSurfaceAndPlainDifferenceInside) {
    splitting = 0;
    correction = 0;
    clearPopulation();
    const int i0 = 20, i1 = 21, j = 20;
    // Outward velocities give the block a divergence for the solve to remove.
    addLiquid((i0 + 0.25f) / N, (j + 0.5f) / N, -1.0f, 0.0f);
    addLiquid((i0 + 0.75f) / N, (j + 0.5f) / N, -0.5f, 0.5f);
    addLiquid((i1 + 0.25f) / N, (j + 0.5f) / N, 0.5f, 0.5f);
    addLiquid((i1 + 0.75f) / N, (j + 0.5f) / N, 1.0f, 0.0f);
    int faces = 0;
    installHook([&] {
        ASSERT_EQ(A[i0][j], FLUID);
        ASSERT_EQ(A[i1][j], FLUID);
        for (int i : {i0, i1}) {
            ASSERT_EQ(L[i][j], -0.4f);
            ASSERT_EQ(L[i][j - 1], 1.6f);
            ASSERT_EQ(L[i][j + 1], 1.6f);
            ASSERT_GT(std::fabs(p[i][j]), 1e-4f) << "the block should carry pressure";
        }
        ASSERT_EQ(L[i0 - 1][j], 1.6f);
        ASSERT_EQ(L[i1 + 1][j], 1.6f);
        const float ghost0 = -4.0f * p[i0][j], ghost1 = -4.0f * p[i1][j];
        struct Face {
            int dir, i, j;
            float jump;  // pressure of cell 1 minus that of cell 0, ghosts included
            const char* what;
        } cases[] = {
            {0, i0, j, p[i0][j] - ghost0, "left: air is cell 0"},
            {0, i1 + 1, j, ghost1 - p[i1][j], "right: air is cell 1"},
            {0, i1, j, p[i1][j] - p[i0][j], "between the liquid cells"},
            {1, i0, j, p[i0][j] - ghost0, "below the left cell"},
            {1, i1, j + 1, ghost1 - p[i1][j], "above the right cell"},
        };
        for (const Face& f : cases) {
            const float change = u_save[f.dir][f.i][f.j];
            const float expected = -f.jump / brisel::dx;
            const float now = u[f.dir][f.i][f.j];
            EXPECT_NEAR(change, expected, 1e-5f * (std::fabs(now) + std::fabs(expected))) << f.what;
            ++faces;
        }
        // Faces between two air cells carry no pressure difference.
        EXPECT_EQ(u_save[0][i0 - 1][j], 0.0f);
        EXPECT_EQ(u_save[1][i0][j + 5], 0.0f);
    });
    flip2d::display();
    EXPECT_EQ(faces, 5);
}

// An empty tank passes through every stage: no liquid, no pressure, no
// velocity, and nothing that is not a number.
TEST_F(FrameStep, EmptyPopulationStepsToAnAllAirStillGrid) {
    clearPopulation();
    flip2d::display();
    flip2d::display();
    EXPECT_TRUE(particles.empty());
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            EXPECT_EQ(A[i][j], AIR);
            EXPECT_EQ(p[i][j], 0.0f);
            EXPECT_EQ(d[i][j], 0.0f);
            EXPECT_TRUE(std::isfinite(SL[i][j]));
        }
    Snapshot::eachFace([](float& v) { EXPECT_EQ(v, 0.0f); });
}


// ---- pushes of any size ---------------------------------------------------

// Liquid particles in a cell that holds a wall particle, at the end of a
// step. An undisturbed run has at most one at a time: the position
// correction nudges one against the wall and the next step's push-out
// takes it off again.
std::size_t liquidInWallCells() {
    std::size_t n = 0;
    for (const _particle* q : particles)
        if (q->type == FLUID && A[sort->cellIndex(q->pos[0])][sort->cellIndex(q->pos[1])] == WALL) ++n;
    return n;
}

// Allowed in wall cells from 100 steps after the last push on: a few
// particles that the position correction has just nudged in, as in an
// undisturbed run. Liquid piled up in a wall is dozens to hundreds.
constexpr std::size_t stray_in_walls = 3;

class Pushes : public FrameStep, public ::testing::WithParamInterface<int> {
protected:
    // Steps `from` to `to` with the invariants checked after each; from the
    // 100th step after `last_push` on, also the liquid in wall cells.
    // Returns the most in wall cells seen there.
    std::size_t run(int from, int to, int last_push, const std::function<void(int)>& before_step) {
        std::size_t most = 0;
        for (int s = from; s <= to; ++s) {
            before_step(s);
            flip2d::display();
            EXPECT_EQ(firstViolation(true), "") << "after step " << s;
            if (HasFailure()) return most;
            if (s >= last_push + 100) most = std::max(most, liquidInWallCells());
        }
        return most;
    }
};

// One push of any size, at any point and in any direction: the state stays
// finite and the mass exact, and 100 steps later the liquid is out of the
// walls. The first three are pushes that broke the simulation: one that
// overflowed the pressure solve and left NaN from then on, and two that
// piled 259 and 109 particles into wall cells for good.
TEST_P(Pushes, AnyOnePushLeavesTheLiquidOutOfTheWallsWithin100Steps) {
    setThreads(GetParam());
    const Drag pushes[] = {
        {50, 0.15f, 0.2f, 1e14f, 0.0f}, {50, 0.15f, 0.2f, 1e3f, 0.0f}, {50, 0.15f, 0.2f, 0.0f, 60.0f},
        {50, 0.15f, 0.3f, 60.0f, 60.0f}, {50, 0.25f, 0.3f, -3e38f, -3e38f}, {50, 0.2f, 0.1f, 0.5f, -0.5f},
    };
    for (const Drag& push : pushes) {
        SCOPED_TRACE(testing::Message() << "push " << push.dx << ", " << push.dy << " at " << push.x << ", " << push.y);
        flip2d::init();
        brisel::defaultWorld().random.seed(1);
        const std::size_t most = run(1, push.step + 150, push.step, [&](int s) {
            if (s == push.step) flip2d::motion(push.x, push.y, push.dx, push.dy);
        });
        if (HasFailure()) return;
        EXPECT_LE(most, stray_in_walls);
        std::cout << "push " << push.dx << ", " << push.dy << ": at most " << most
                  << " liquid particles in wall cells from 100 steps after it\n";
    }
}

// A random push before every one of 600 steps, as a hand scrubbing the
// mouse over the window does: the shares add up to the scene's mass exactly
// after every step (they leaked before), share lists keep one entry per
// original, the population stays bounded, and 100 steps after the last
// push the liquid is out of the walls.
TEST_P(Pushes, RandomPushBeforeEveryStepKeepsMassExactAndWallsClear) {
    setThreads(GetParam());
    brisel::defaultWorld().random.seed(3);
    std::uint64_t state = 2024;
    const auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>((state >> 40) / 16777216.0);
    };
    std::size_t largest = 0;
    const int pushing = 600;
    const std::size_t most = run(1, pushing + 150, pushing, [&](int s) {
        if (s <= pushing)
            flip2d::motion(uniform(), uniform(), 0.4f * (uniform() - 0.5f), 0.4f * (uniform() - 0.5f));
        largest = std::max(largest, particles.size());
    });
    if (HasFailure()) return;
    EXPECT_LE(most, stray_in_walls);
    EXPECT_LT(largest, 3 * (scene_liquid + scene_walls));
    std::cout << "at most " << largest << " particles, " << most
              << " liquid particles in wall cells from 100 steps after the last push\n";
}

INSTANTIATE_TEST_SUITE_P(Threads, Pushes, ::testing::Values(1, 4));

}  // namespace

namespace {

// The surface of a scene just set up, as a paused window draws it before
// any step: the scene's own liquid, not the region a run before the reset
// left in SL; and it changes nothing the steps after it see.
TEST(SurfaceOfSetUp, IsTheScenesOwnAndLeavesTheRunAsItWas) {
    const int threads = brisel::test::maxThreads();
    setThreads(1);
    const auto sampleSL = [](const brisel::World& w) {
        std::vector<float> values;
        for (int i = 0; i < w.grid.n; ++i)
            for (int j = 0; j < w.grid.n; ++j) values.push_back(w.SL[i][j]);
        return values;
    };
    brisel::World plain, computed;
    for (brisel::World* w : {&plain, &computed}) {
        flip2d::init(*w);
        for (int s = 0; s < 200; ++s) flip2d::display(*w);  // the block spreads along the floor
        flip2d::init(*w);                                     // reset
    }
    // Right after the reset SL is still the spread pool's: liquid at the
    // bottom right of the floor, where the new block has no particle.
    const int floor_i = 26, floor_j = 2;
    ASSERT_LT(computed.SL[floor_i][floor_j], 0.0f) << "the run did not spread the liquid to the floor's right";
    flip2d::surfaceOfSetUp(computed);
    EXPECT_GT(computed.SL[floor_i][floor_j], 0.0f) << "the old pool's surface survived the reset";
    EXPECT_LT(computed.SL[5][5], 0.0f) << "the new block is not liquid";
    EXPECT_GT(computed.SL[5][20], 0.0f) << "the air above the block is liquid";
    const std::vector<float> at_set_up = sampleSL(computed);

    // The first step draws the same surface (nothing has moved yet at its
    // drawing point), and from then on both runs are the same to the bit.
    std::vector<float> first_drawn;
    computed.draw_hook = [](brisel::World& w, void* out) {
        if (w.steps == 0) {
            auto* values = static_cast<std::vector<float>*>(out);
            for (int i = 0; i < w.grid.n; ++i)
                for (int j = 0; j < w.grid.n; ++j) values->push_back(w.SL[i][j]);
        }
    };
    computed.draw_context = &first_drawn;
    for (int s = 0; s < 60; ++s) {
        flip2d::display(plain);
        flip2d::display(computed);
    }
    EXPECT_EQ(first_drawn, at_set_up);
    ASSERT_EQ(plain.particles.size(), computed.particles.size());
    for (std::size_t k = 0; k < plain.particles.size(); ++k) {
        const _particle* a = plain.particles[k];
        const _particle* b = computed.particles[k];
        ASSERT_EQ(std::memcmp(a->pos, b->pos, sizeof a->pos), 0) << "particle " << k;
        ASSERT_EQ(std::memcmp(a->vel, b->vel, sizeof a->vel), 0) << "particle " << k;
    }
    EXPECT_EQ(sampleSL(plain), sampleSL(computed));
    setThreads(threads);
}

}  // namespace
