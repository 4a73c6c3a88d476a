#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bins/sorter.h"
#include "io/state.h"
#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "sim/world.h"
#include "support/world_support.h"
#include "transfer/obstacles.h"

namespace {

using brisel::World;
using namespace brisel::test;
namespace io = brisel::io;

// A throw through the dam break's block that seeding fills, a push while
// the sheet falls back (the seeded particles collapse), and a push right
// after the step a state is taken at (kStep), so that the loaded world's
// first step begins with a push on the bins it was given.
constexpr int kStep = 160;
const std::vector<Drag> drags = {
    {20, 0.15f, 0.25f, 0.04f, 0.08f},
    {21, 0.17f, 0.27f, 0.04f, 0.08f},
    {150, 0.5f, 0.15f, -0.04f, 0.06f},
    {kStep + 1, 0.6f, 0.1f, -0.05f, 0.04f},
};

std::uint32_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Every field of every record (shares by the list index of their origin),
// in list order.
std::vector<std::uint64_t> recordBits(const World& w) {
    std::vector<std::uint64_t> out;
    const auto indexOf = [&w](const _particle* q) {
        for (std::size_t k = 0; k < w.particles.size(); ++k)
            if (w.particles[k] == q) return static_cast<std::uint64_t>(k);
        return std::numeric_limits<std::uint64_t>::max();
    };
    for (const _particle* q : w.particles) {
        const float fields[] = {q->pos[0],
                                q->pos[1],
                                q->vel[0],
                                q->vel[1],
                                q->force[0],
                                q->force[1],
                                q->normal[0],
                                q->normal[1],
                                q->dens,
                                q->avg_pos[0],
                                q->avg_pos[1],
                                q->curvature,
                                q->mass,
                                q->tmp[0],
                                q->tmp[1],
                                q->tmp[2],
                                q->tmp[3],
                                q->flip_vel[0],
                                q->flip_vel[1],
                                q->held_pos[0],
                                q->held_pos[1],
                                q->held_vel[0],
                                q->held_vel[1],
                                q->obb.axis[0][0],
                                q->obb.axis[0][1],
                                q->obb.axis[1][0],
                                q->obb.axis[1][1],
                                q->obb.lo[0],
                                q->obb.lo[1],
                                q->obb.hi[0],
                                q->obb.hi[1],
                                q->obb.scale[0],
                                q->obb.scale[1],
                                q->obb.ratio,
                                q->sph_rest_dens,
                                q->sph_dens,
                                q->sph_press,
                                q->sph_press_force[0],
                                q->sph_press_force[1],
                                q->sph_visc_force[0],
                                q->sph_visc_force[1]};
        for (const float f : fields) out.push_back(bitsOf(f));
        out.push_back(static_cast<std::uint64_t>(q->type) & 0xff);
        out.push_back(static_cast<std::uint64_t>(q->remove));
        out.push_back(static_cast<std::uint64_t>(q->gen));
        out.push_back(q->serial);
        out.push_back(q->mass_list.size());
        for (const _mass& share : q->mass_list) {
            out.push_back(bitsOf(share.m));
            out.push_back(indexOf(share.origin));
        }
    }
    return out;
}

// The bins as list indices, bin by bin.
std::vector<std::vector<std::size_t>> binIndices(const World& w) {
    std::vector<std::vector<std::size_t>> out;
    for (int i = 0; i < w.sort->n; ++i)
        for (int j = 0; j < w.sort->n; ++j) {
            out.emplace_back();
            for (const _particle* q : w.sort->cells[i][j])
                for (std::size_t k = 0; k < w.particles.size(); ++k)
                    if (w.particles[k] == q) out.back().push_back(k);
        }
    return out;
}

// Every element of every grid as allocated.
std::vector<std::uint32_t> gridBits(const World& w) {
    std::vector<std::uint32_t> out;
    const int n = w.grid.n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= n; ++j) out.push_back(static_cast<unsigned char>(w.A[i][j]));
    for (float** g : {w.d, w.p, w.L, w.SL})
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= n; ++j) out.push_back(bitsOf(g[i][j]));
    for (float** g : {w.u[0], w.u[1], w.u_save[0], w.u_save[1]})
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j <= n + 1; ++j) out.push_back(bitsOf(g[i][j]));
    return out;
}

class StateFiles : public FreshWorld {};

TEST(StateCrc, GivesTheStandardCheckValueInOneGoOrInPieces) {
    const unsigned char text[] = "123456789";
    EXPECT_EQ(io::crc32(text, 9), 0xCBF43926u);
    EXPECT_EQ(io::crc32(text + 4, 5, io::crc32(text, 4)), 0xCBF43926u);
    EXPECT_EQ(io::crc32(text, 0), 0u);
}

// A world saved after seeding and collapse and loaded into a world of
// another grid size is the same world: every record field, share, bin,
// grid value, the random stream and the settings; it encodes to the same
// bytes; and both step on alike, pushes included, to the bit.
TEST_F(StateFiles, LoadedWorldIsTheSavedOneAndStepsOnAlike) {
    setThreads(1);
    World live;
    flip2d::init(live);
    std::size_t most_seeded = 0;
    for (int s = 1; s <= kStep; ++s) {
        runSteps(live, s, s, drags);
        most_seeded = std::max(most_seeded, seededCount(live));
    }
    ASSERT_GT(most_seeded, 0u) << "the throw should seed";
    ASSERT_LT(seededCount(live), most_seeded) << "seeded particles should have collapsed";

    // The correction moved some particles out of the bin the advection
    // filed them in; the loaded bins must keep them there.
    int stale = 0;
    for (int i = 0; i < live.grid.n; ++i)
        for (int j = 0; j < live.grid.n; ++j)
            for (const _particle* q : live.sort->cells[i][j])
                stale += live.sort->cellIndex(q->pos[0]) != i || live.sort->cellIndex(q->pos[1]) != j;
    ASSERT_GT(stale, 0) << "the fixture should hold particles binned where they were before the correction";

    // A push made between steps (a drag in the paused window) is in the
    // particles' forces until the next step takes it up: it travels in the
    // state, and is not made again on the loaded world.
    flip2d::motion(live, 0.3f, 0.1f, 0.05f, 0.05f);
    const std::vector<unsigned char> bytes = io::encodeState(live);
    World loaded(24);
    io::decodeState(bytes, loaded);
    EXPECT_EQ(loaded.grid.n, live.grid.n);
    EXPECT_EQ(recordBits(loaded), recordBits(live));
    EXPECT_EQ(binIndices(loaded), binIndices(live));
    EXPECT_EQ(gridBits(loaded), gridBits(live));
    const brisel::Random::State a = live.random.state(), b = loaded.random.state();
    EXPECT_EQ(std::memcmp(a.ring, b.ring, sizeof a.ring), 0);
    EXPECT_EQ(a.at, b.at);
    EXPECT_EQ(loaded.steps, kStep);
    EXPECT_EQ(loaded.lastSerial(), live.lastSerial());
    EXPECT_EQ(bitsOf(loaded.max_dens), bitsOf(live.max_dens));
    EXPECT_EQ(loaded.cg_iterations, live.cg_iterations);
    EXPECT_EQ(loaded.scene.name, live.scene.name);
    EXPECT_EQ(loaded.scene.liquid.size(), live.scene.liquid.size());
    EXPECT_TRUE(io::encodeState(loaded) == bytes) << "the loaded world should encode to the same bytes";

    for (int s = kStep + 1; s <= kStep + 150; ++s) {
        runSteps(live, s, s, drags);
        runSteps(loaded, s, s, drags);
        ASSERT_EQ(stateBits(loaded), stateBits(live)) << "after step " << s;
    }
    EXPECT_EQ(recordBits(loaded), recordBits(live));
    EXPECT_EQ(liquidMass(loaded), liquidMass(live));

    // A reset sets up the saved scene again.
    World fresh;
    flip2d::init(fresh);
    flip2d::init(loaded);
    EXPECT_EQ(stateBits(loaded), stateBits(fresh));
}

// A world set up on the mass surface keeps the surface it drew: the
// loaded one has the same figures before any step.
TEST_F(StateFiles, MassSurfaceComesBackAsDrawn) {
    setThreads(1);
    World live;
    live.surface = mass_surface::Kind::mass;
    flip2d::init(live);
    runSteps(live, 1, 30, drags);
    World loaded;
    io::decodeState(io::encodeState(live), loaded);
    EXPECT_EQ(loaded.surface, mass_surface::Kind::mass);
    EXPECT_EQ(loaded.mass_surface.area, live.mass_surface.area);
    EXPECT_EQ(loaded.mass_surface.pieces, live.mass_surface.pieces);
    EXPECT_TRUE(loaded.mass_surface.phi == live.mass_surface.phi);
}

// The bytes with the CRC-32 at their end made right again.
void resealed(std::vector<unsigned char>& bytes) {
    const std::size_t end = bytes.size() - 4;
    const std::uint32_t crc = io::crc32(bytes.data(), end);
    for (int k = 0; k < 4; ++k) bytes[end + k] = static_cast<unsigned char>(crc >> (8 * k));
}

// What the world held before a refused load.
struct Before {
    explicit Before(const World& w) : records(recordBits(w)), steps(w.steps), n(w.grid.n) {}
    std::vector<std::uint64_t> records;
    long long steps;
    int n;
};

void expectRefused(const std::vector<unsigned char>& bytes, const std::string& why, const std::string& name) {
    World target(20);
    flip2d::init(target);
    runSteps(target, 1, 3);
    const Before before(target);
    try {
        io::decodeState(bytes, target);
        ADD_FAILURE() << name << ": accepted";
    } catch (const io::StateError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(why), std::string::npos) << name << ": \"" << message << "\" does not say " << why;
        EXPECT_EQ(message.find('\n'), std::string::npos) << name << ": more than one line";
    }
    EXPECT_EQ(target.grid.n, before.n) << name;
    EXPECT_EQ(target.steps, before.steps) << name;
    EXPECT_EQ(recordBits(target), before.records) << name << ": the refused load changed the world";
}

// Files that are not whole states of this version are refused, and the
// world they were to go into stays as it was.
TEST_F(StateFiles, DamagedForeignAndNewerFilesAreRefused) {
    setThreads(1);
    World w;
    flip2d::init(w);
    runSteps(w, 1, 40, drags);
    const std::vector<unsigned char> good = io::encodeState(w);
    const std::size_t size = good.size();
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> change;
        const char* why;
    };
    const auto cut = [](std::size_t keep) { return [keep](std::vector<unsigned char>& b) { b.resize(keep); }; };
    const auto set = [](std::size_t at, unsigned char v) {
        return [at, v](std::vector<unsigned char>& b) { b[at] = v; };
    };
    const std::vector<Case>
        cases =
            {
                {"empty", cut(0), "empty"},
                {"within the magic number", cut(5), "ends inside the header"},
                {"within the header", cut(15), "ends inside the header"},
                {"after the header", cut(20), "truncated"},
                {"half", cut(size / 2), "truncated"},
                {"without the last byte", cut(size - 1), "truncated"},
                {"wrong magic", set(1, 'X'), "not a brisel state"},
                {"a text file",
                 [](std::vector<unsigned char>& b) {
        b.assign({'{', '"', 'a', '"', '}', '\n'});
                 },
                 "not a brisel state"},
                {"newer version", set(8, 4), "newer than this program reads"},
                {"version 0", set(8, 0), "version 0"},
                {"one byte flipped", [size](std::vector<unsigned char>& b) { b[size / 2] ^= 0x10; }, "checksum"},
                {"checksum flipped", [size](std::vector<unsigned char>& b) { b[size - 2] ^= 0x01; }, "checksum"},
                {"a byte too many", [](std::vector<unsigned char>& b) { b.push_back(0); }, "after the end"},
                // Sealed with a right checksum: the contents are checked too.
                {"grid below the smallest",
                 [](std::vector<unsigned char>& b) {
        b[20] = 8;
        resealed(b);
                 },
                 "grid of 8"},
        {"a switch of 2 (subcell, after grid, steps, last serial, max_dens, iterations and four switches)",
         [](std::vector<unsigned char>& b) {
        b[20 + 4 + 8 + 8 + 4 + 4 + 4] = 2;
        resealed(b);
         },
         "subcell must be 0 or 1"},
        {"negative step count",
         [](std::vector<unsigned char>& b) {
        b[31] = 0x80;
        resealed(b);
         },
         "step count"},
        };
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes = good;
        c.change(bytes);
        expectRefused(bytes, c.why, c.name);
    }
}

// The liquid's books: the mass in the tank less the scene's, what came in
// and what went out (0 when they balance, as they must exactly).
double booksGap(const World& w, double scene_mass) {
    return liquidMass(w) - (scene_mass + w.mass_in - brisel::massOut(w));
}

// Shares held by listed particles that name a drained original.
int sharesOfDrained(const World& w) {
    int held = 0;
    for (const _particle* q : w.particles)
        for (const _mass& share : q->mass_list)
            for (const World::DrainedOriginal& d : w.drained) held += share.origin == d.record;
    return held;
}

// Every number of the obstacles' states.
std::vector<double> obstacleValues(const World& w) {
    std::vector<double> out;
    for (const World::ObstacleState& o : w.obstacles)
        out.insert(out.end(), {o.pos[0], o.pos[1], o.next[0], o.next[1], o.vel[0], o.vel[1], o.from[0], o.from[1],
                               o.to[0], o.to[1], o.target[0], o.target[1], o.held ? 1.0 : 0.0,
                               static_cast<double>(o.path)});
    return out;
}

// A world that pours, drains, moves solids or runs other physics, saved
// after K steps and loaded into a world of another grid, is the saved one
// (it encodes to the same bytes, its books balance) and steps on as the
// saved one does, to the bit; a reset sets the saved scene up again, with
// its sources, drains and obstacles.
struct FlowCase {
    const char* name;
    std::string scene;  // a built-in name, or a scene file's text
    int grid;
    int saved_at;
    int more;
    // After the scene is set up in the world, before it is laid out: what
    // options would set.
    std::function<void(World&)> tune;
    // Before step s, on both worlds alike (a drag of the mouse).
    std::function<void(World&, int)> before_step;
    // What the saved world must show for the case to test what it names;
    // empty when it does.
    std::function<std::string(const World&)> fixture;
};

void setUpFlow(World& w, const FlowCase& c) {
    w.scene = c.scene[0] == '{' ? scene::parse(c.scene, "flow.json", c.grid) : scene::find(c.scene, c.grid);
    brisel::applySceneSwitches(w);
    if (c.tune) c.tune(w);
    flip2d::init(w);
}

void stepFlow(World& w, const FlowCase& c, int s) {
    if (c.before_step) c.before_step(w, s);
    runSteps(w, s, s);
}

TEST_F(StateFiles, FlowsObstaclesAndPhysicsStepOnAlike) {
    setThreads(1);
    const std::vector<FlowCase> cases = {
        {"a drain that took originals whose shares others hold", "drain", 40, 488, 150, nullptr, nullptr,
         [](const World& w) {
             return !w.drained.empty() && sharesOfDrained(w) > 0 && w.mass_in > 0.0 && w.mass_out > 0.0
                        ? std::string()
                        : "no drained original lends shares at the saved step";
         }},
        {"a fountain that stops pouring after the load", "fountain", 40, 300, 100, nullptr, nullptr,
         [](const World& w) { return w.mass_in > 0.0 ? std::string() : "the source added nothing"; }},
        {"a paddle on its path", "paddle", 40, 100, 150, nullptr, nullptr,
         [](const World& w) {
             return w.obstacles.size() == 1 && std::hypot(w.obstacles[0].vel[0], w.obstacles[0].vel[1]) > 0.0
                        ? std::string()
                        : "the paddle does not move";
         }},
        {"a dragged obstacle on its way to the cursor", "dam-break", 40, 60, 80, nullptr,
         [](World& w, int s) {
             if (s == 58) {
                 ASSERT_TRUE(obstacles::grab(w, 0.6, 0.6));
                 obstacles::drag(w, 0.15, 0.55);
             }
             // After the load, a new grab of the obstacle where it is now.
             if (s == 75) {
                 const World::ObstacleState& o = w.obstacles[0];
                 ASSERT_TRUE(obstacles::grab(w, o.pos[0], o.pos[1]));
                 obstacles::drag(w, 0.5, 0.7);
             }
             if (s == 90) obstacles::release(w);
         },
         [](const World& w) {
             return w.obstacles.size() == 1 && w.obstacles[0].held && w.obstacles[0].to[0] != w.obstacles[0].target[0]
                        ? std::string()
                        : "the obstacle is not held on its way";
         }},
        {"the scene's and the options' physics on a fine grid in substeps",
         R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.15]},
                        {"shape": "disc", "centre": [0.4, 0.6], "radius": 0.1, "velocity": [2, -4]}],
             "physics": {"gravity": [1.5, -6], "surface_tension": 0.002}})",
         64, 40, 40,
         [](World& w) {
             w.flip = 0.8;
             w.viscosity = 0.02;
             w.step = 0.005;
             w.cfl = 0.5;
         },
         nullptr,
         [](const World& w) { return w.substeps > 1 ? std::string() : "the saved step took one substep"; }},
    };
    for (const FlowCase& c : cases) {
        World live(c.grid);
        setUpFlow(live, c);
        const double scene_mass = liquidMass(live);
        for (int s = 1; s <= c.saved_at; ++s) stepFlow(live, c, s);
        const std::string missing = c.fixture(live);
        ASSERT_TRUE(missing.empty()) << c.name << ": " << missing;

        const std::vector<unsigned char> bytes = io::encodeState(live);
        World loaded(24);
        io::decodeState(bytes, loaded);
        EXPECT_TRUE(io::encodeState(loaded) == bytes) << c.name << ": the loaded world encodes otherwise";
        EXPECT_EQ(booksGap(loaded, scene_mass), 0.0) << c.name;
        EXPECT_EQ(loaded.drained.size(), live.drained.size()) << c.name;
        EXPECT_EQ(sharesOfDrained(loaded), sharesOfDrained(live)) << c.name;
        EXPECT_EQ(loaded.grabbed, -1) << c.name << ": a drag does not outlive the program that made it";
        for (int s = c.saved_at + 1; s <= c.saved_at + c.more; ++s) {
            stepFlow(live, c, s);
            stepFlow(loaded, c, s);
            ASSERT_EQ(stateBits(loaded), stateBits(live)) << c.name << ": after step " << s;
            ASSERT_EQ(obstacleValues(loaded), obstacleValues(live)) << c.name << ": after step " << s;
            ASSERT_EQ(booksGap(loaded, scene_mass), 0.0) << c.name << ": after step " << s;
        }
        EXPECT_EQ(loaded.mass_in, live.mass_in) << c.name;
        EXPECT_EQ(brisel::massOut(loaded), brisel::massOut(live)) << c.name;
        EXPECT_EQ(recordBits(loaded), recordBits(live)) << c.name;

        // A reset sets the saved scene up again and, with the random
        // numbers from their start, runs it as a world set up afresh with
        // the same settings.
        World fresh(c.grid);
        setUpFlow(fresh, c);
        loaded.random.restart();
        loaded.random_pass = 0;
        flip2d::init(loaded);
        for (int s = 1; s <= 30; ++s) {
            stepFlow(fresh, c, s);
            stepFlow(loaded, c, s);
        }
        EXPECT_EQ(stateBits(loaded), stateBits(fresh)) << c.name << ": after a reset";
        EXPECT_EQ(obstacleValues(loaded), obstacleValues(fresh)) << c.name << ": after a reset";
        EXPECT_EQ(loaded.mass_in, fresh.mass_in) << c.name << ": after a reset";
    }
}

// The bytes a version-2 writer gave for a world version 2 could hold (the
// default physics, no sources, drains or obstacles): the version-3 bytes
// without what version 3 added. (Byte for byte the files the version-2
// program wrote for the same runs, on several grids and scenes.)
std::vector<unsigned char> asVersion2(const std::vector<unsigned char>& v3, int n) {
    std::vector<unsigned char> out(v3.begin(), v3.begin() + 20);
    std::size_t at = 20;
    const auto u32 = [&v3](std::size_t k) {
        std::uint32_t v = 0;
        for (int b = 0; b < 4; ++b) v |= std::uint32_t{v3[k + b]} << (8 * b);
        return static_cast<std::size_t>(v);
    };
    const auto keep = [&](std::size_t count) {
        out.insert(out.end(), v3.begin() + static_cast<std::ptrdiff_t>(at),
                   v3.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
    };
    const auto skip = [&at](std::size_t count) { at += count; };
    keep(4 + 8 + 8 + 4 + 4 + 7 + 8 + 1 + 4);  // the world up to the last step's substeps
    skip(6 * 8 + 4 + 2 * 8);                  // physics, non-finite count, mass in and out
    keep(34 * 4 + 4 + 8);                     // the random stream
    for (int k = 0; k < 3; ++k) keep(4 + u32(at));       // name, description, origin
    for (int k = 0; k < 2; ++k) keep(4 + u32(at) * 73);  // liquid and wall regions
    keep(4);                                             // switch defaults
    keep(1 + (v3[at] != 0 ? 8 : 0));                     // cfl
    keep(1);                                             // volume correction
    skip(5 + 3 * 4);  // the rest of the scene's physics (unset), no sources, drains or obstacles
    const std::size_t particles = u32(at);
    keep(4);
    for (std::size_t k = 0; k < particles; ++k) {
        keep(41 * 4 + 3 + 8 + 8 + 4);
        keep(4 + u32(at) * 8);
    }
    skip(4);  // no drained originals
    const std::size_t cells = static_cast<std::size_t>(n) * (n + 1), faces = static_cast<std::size_t>(n + 1) * (n + 2);
    keep(cells + 4 * cells * 4 + 4 * faces * 4);
    skip(4 + 4 + static_cast<std::size_t>(n) * n + 4);  // no obstacles, the scene's wall cells, no covered cells
    keep(4 + u32(at) * 12);                              // the mass surface's drops
    EXPECT_EQ(at, v3.size() - 4) << "the version-3 bytes hold more than version 2 could";
    out[8] = 2;
    const std::uint64_t payload = out.size() - 20;
    for (int k = 0; k < 8; ++k) out[12 + k] = static_cast<unsigned char>(payload >> (8 * k));
    const std::uint32_t crc = io::crc32(out.data(), out.size());
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(crc >> (8 * k)));
    return out;
}

// A version-2 state loads as the world that saved it, with the default
// physics whatever the world it goes into had, no flows and the scene's wall
// cells from the flags, so that a drag can still make an obstacle.
TEST_F(StateFiles, Version2StatesLoadWithTheDefaultPhysics) {
    setThreads(1);
    World live;
    flip2d::init(live);
    runSteps(live, 1, 80, drags);
    const std::vector<unsigned char> v3 = io::encodeState(live);
    const std::vector<unsigned char> v2 = asVersion2(v3, live.grid.n);
    ASSERT_LT(v2.size(), v3.size());
    World loaded(24);
    loaded.gravity[0] = 1.0;
    loaded.step = 0.01;
    loaded.flip = 0.5;
    loaded.surface_tension = loaded.viscosity = 0.1;
    loaded.mass_in = loaded.mass_out = 5.0;
    io::decodeState(v2, loaded);
    EXPECT_TRUE(io::encodeState(loaded) == v3) << "the loaded world should be the saved one";
    for (World* w : {&live, &loaded}) {
        ASSERT_TRUE(obstacles::grab(*w, 0.6, 0.6));
        obstacles::drag(*w, 0.4, 0.7);
    }
    for (int s = 81; s <= 140; ++s) {
        runSteps(live, s, s, drags);
        runSteps(loaded, s, s, drags);
        ASSERT_EQ(stateBits(loaded), stateBits(live)) << "after step " << s;
    }
    EXPECT_EQ(obstacleValues(loaded), obstacleValues(live));
}

// Cut anywhere, a state of such a world is refused as truncated, and the
// world it was to go into stays as it was.
TEST_F(StateFiles, CutStatesOfFlowsAreRefused) {
    setThreads(1);
    World w(40);
    w.scene = scene::find("drain", 40);
    brisel::applySceneSwitches(w);
    flip2d::init(w);
    ASSERT_TRUE(obstacles::grab(w, 0.5, 0.6));
    obstacles::drag(w, 0.3, 0.6);
    runSteps(w, 1, 500);
    ASSERT_FALSE(w.drained.empty());
    ASSERT_EQ(w.obstacles.size(), 1u);
    const std::vector<unsigned char> good = io::encodeState(w);
    for (const std::size_t keep : {std::size_t{24}, good.size() / 3, good.size() / 2, good.size() - 200,
                                   good.size() - 20, good.size() - 4})
        expectRefused(std::vector<unsigned char>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep)),
                      "truncated", "cut to " + std::to_string(keep) + " bytes");
}

// A state whose parts do not fit together is refused: each case is a world
// with one fault, encoded as it is.
TEST_F(StateFiles, InconsistentStatesAreRefused) {
    setThreads(1);
    struct Case {
        const char* name;
        std::function<void(World&)> fault;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"a position not a number", [](World& w) { w.particles[3]->pos[1] = std::nanf(""); }, "particle 3 position"},
        {"an infinite velocity", [](World& w) { w.particles[5]->vel[0] = std::numeric_limits<float>::infinity(); },
         "particle 5 velocity"},
        {"a share from a seeded particle", [](World& w) { w.particles[7]->gen = 1; }, "not a scene particle"},
        {"two particles with one serial", [](World& w) { w.particles[9]->serial = w.particles[8]->serial; },
         "same serial"},
        {"a serial past the last one", [](World& w) { w.particles[2]->serial = w.lastSerial() + 1; }, "serial"},
        {"an unknown particle type", [](World& w) { w.particles[4]->type = 3; }, "neither liquid nor wall"},
        {"a pressure not a number", [](World& w) { w.p[5][6] = std::nanf(""); }, "the grids"},
        {"an unknown cell flag", [](World& w) { w.A[2][2] = 5; }, "cell flag"},
        {"a scene without liquid", [](World& w) { w.scene.liquid.clear(); }, "no liquid"},
        {"a scene region outside the tank", [](World& w) { w.scene.liquid[0].max[0] = 1.5; },
         "outside the unit square"},
        {"a scene with an infinite velocity",
         [](World& w) { w.scene.liquid[0].velocity[1] = std::numeric_limits<double>::infinity(); }, "not finite"},
        {"a step of no time", [](World& w) { w.step = 0.0; }, "the step's time"},
        {"gravity not a number", [](World& w) { w.gravity[0] = std::nan(""); }, "gravity"},
        {"a FLIP share above 1", [](World& w) { w.flip = 1.5; }, "FLIP share"},
        {"a negative viscosity", [](World& w) { w.viscosity = -1.0; }, "viscosity"},
        {"a mass out not a number", [](World& w) { w.mass_out = std::nan(""); }, "mass in or out"},
        {"a scene step too long", [](World& w) { w.scene.physics.step = 0.5; }, "step must be above 0"},
        {"a source that stops before it starts",
         [](World& w) { w.scene.sources.push_back({w.scene.liquid[0], 1.0, 0.5}); }, "stop must come after start"},
        {"a drain that moves",
         [](World& w) {
             w.scene.drains.push_back(w.scene.liquid[0]);
             w.scene.drains[0].velocity[0] = 1.0;
         },
         "a drain has no velocity"},
        {"an obstacle path back in time",
         [](World& w) {
             scene::Obstacle o;
             o.region = {scene::Shape::disc, {0, 0}, {0, 0}, {0.5, 0.5}, 0.05, {0, 0}};
             o.start[0] = o.start[1] = 0.5;
             o.path = {{1.0, 0.5, 0.5}, {0.5, 0.6, 0.5}};
             w.scene.obstacles.push_back(o);
         },
         "keyframe times must increase"},
        {"an obstacle on a path the scene does not have",
         [](World& w) {
             obstacles::grab(w, 0.5, 0.5);
             w.obstacles[0].path = 2;
         },
         "is none of the scene's"},
        {"a cell covered by no obstacle",
         [](World& w) {
             obstacles::grab(w, 0.5, 0.5);
             w.obstacle_cells[40] = 3;
         },
         "which is none"},
        {"an obstacle at no finite place",
         [](World& w) {
             obstacles::grab(w, 0.5, 0.5);
             w.obstacles[0].target[1] = std::numeric_limits<double>::infinity();
         },
         "not a finite number"},
        {"a drained original that was seeded",
         [](World& w) {
             _particle* q = w.adopt(w.pool.create());
             q->type = FLUID;
             q->gen = 1;
             q->mass_list.push_back({0.0f, q});
             w.drained.push_back({q, 0.5f});
         },
         "not a liquid scene particle"},
        {"a drained original owed nothing",
         [](World& w) {
             _particle* q = w.adopt(w.pool.create());
             q->type = FLUID;
             q->mass_list.push_back({0.0f, q});
             w.drained.push_back({q, 0.0f});
         },
         "the mass it is owed"},
        {"a drained original whose share names another",
         [](World& w) {
             _particle* q = w.adopt(w.pool.create());
             q->type = FLUID;
             q->mass_list.push_back({0.0f, w.particles[0]});
             w.drained.push_back({q, 0.5f});
         },
         "own share alone"},
        {"a drained original given back more than it is owed",
         [](World& w) {
             _particle* q = w.adopt(w.pool.create());
             q->type = FLUID;
             q->mass_list.push_back({0.75f, q});
             w.drained.push_back({q, 0.5f});
         },
         "more of its mass has come home"},
    };
    for (const Case& c : cases) {
        World w(16);
        flip2d::init(w);
        runSteps(w, 1, 2);
        c.fault(w);
        std::vector<unsigned char> bytes;
        try {
            bytes = io::encodeState(w);
        } catch (const io::StateError& e) {
            ADD_FAILURE() << c.name << ": could not be encoded: " << e.what();
            continue;
        }
        expectRefused(bytes, c.why, c.name);
    }
}

TEST(StateNames, CarryTheStepBeforeTheExtension) {
    struct Case {
        const char* path;
        long long step;
        int digits;
        const char* name;
    };
    const Case cases[] = {
        {"brisel.state", 123, 6, "brisel_000123.state"},         {"run.state", 300, 6, "run_000300.state"},
        {"out/run.state", 5, 6, "out/run_000005.state"},         {"run", 1234567, 7, "run_1234567"},
        {"a.b/run.tar.state", 0, 6, "a.b/run.tar_000000.state"},
    };
    for (const Case& c : cases) EXPECT_EQ(io::numberedName(c.path, c.step, c.digits), c.name) << c.path;
}

// A description made otherwise meets the rules a scene file meets, with
// the file's messages.
TEST(StateScenes, DescriptionsAreCheckedAsFilesAre) {
    for (const std::string& name : scene::built_in_names())
        EXPECT_NO_THROW(scene::check(scene::find(name), 40)) << name;
    struct Case {
        const char* name;
        std::function<void(scene::Description&)> change;
        const char* why;
    };
    const std::vector<Case> cases =
        {
            {"two words as name", [](scene::Description& d) { d.name = "a b"; }, "name must be"},
            {"a two-line description", [](scene::Description& d) { d.description = "a\nb"; }, "description must be"},
            {"no liquid", [](scene::Description& d) { d.liquid.clear(); }, "no liquid"},
            {"a box turned over", [](scene::Description& d) { d.liquid[0].min[0] = d.liquid[0].max[0]; },
             "liquid[0]: box min"},
            {"a radius not a number", [](scene::Description& d) { d.walls[0].radius = std::nan(""); },
             "walls[0]: holds a number that is not finite"},
            {"a moving wall", [](scene::Description& d) { d.walls[0].velocity[0] = 1.0; },
             "walls[0]: a wall has no velocity"},
            {"liquid faster than a push", [](scene::Description& d) { d.liquid[0].velocity[1] = -1000.0; },
             "liquid[0].velocity (0, -1000) is too fast"},
            {"a liquid too small for the grid",
             [](scene::Description& d) {
        d.liquid[0].min[0] = 0.5;
        d.liquid[0].max[0] = 0.501;
             },
             "holds no particle at grid 40"},
    };
    for (const Case& c : cases) {
        scene::Description d = scene::find("dam-break");
        c.change(d);
        try {
            scene::check(d, 40);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const scene::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

}  // namespace

