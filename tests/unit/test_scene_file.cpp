/*
 * Checks the path from scene text to particles: parse turns JSON into a Description or throws
 * scene::Error, layout turns a Description and a grid size into liquid and wall particles, and
 * find takes a file path or a built-in name. The layout is held to two references, the global
 * particles that flip2d::init builds and pointByPoint, a plain restatement of the rules; both are
 * compared bit for bit and in order. Refused scenes are compared by message, through refusal for
 * text and a local helper for paths. The first test uses global state, so it must set jittered
 * before init and put it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "legacy/state.h"
#include "legacy/default_world.h"

namespace {

namespace fs = std::filesystem;

// Compares the bytes, not the values: 0.0f and -0.0f differ here although == calls them equal, and
// a NaN matches itself. A last-bit rounding difference in a position therefore fails the test,
// where EXPECT_FLOAT_EQ would let it pass.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The message a refused scene gives, or "" when it is accepted.
std::string refusal(const std::string& text, int grid = scene::default_grid) {
    // The Description is thrown away, since the message is all that the callers want. An exception
    // of another type is not caught here and fails the test that called.
    try {
        scene::parse(text, "bad.json", grid);
    } catch (const scene::Error& e) {
        // The message is taken as a std::string because it can hold a NUL byte: the case "escaped
        // NUL in a key" expects one in the middle, and a C string would end there.
        return e.text();
    }
    // An accepted scene gives the empty string, so a case that expects a message also fails when
    // the scene is wrongly let through.
    return "";
}

// The built-in dam break on 40 cells is exactly the scene that the set-up
// builds: same particles, same order, same float bits. Jitter is off, so
// the set-up's positions are the lattice itself.
TEST(SceneLayout, DamBreakOnFortyCellsIsTheSceneSetUp) {
    const int saved_jitter = jittered;
    // The switch must be off before init runs, as init is what places the particles and jitter
    // would move the liquid off its lattice.
    jittered = 0;
    flip2d::init();
    // Put back straight after init, before the first ASSERT: a failing ASSERT leaves the test at
    // once, and the switch would stay changed for later tests.
    jittered = saved_jitter;

    const scene::Layout l = scene::layout(scene::find("dam-break"), 40);
    // 22 columns of 30 liquid particles make 660. The 245 walls are the 156 cells of the ring, 4 *
    // 39, and 89 more of the quarter disc.
    ASSERT_EQ(l.liquid.size(), 660u);
    ASSERT_EQ(l.walls.size(), 245u);
    ASSERT_EQ(particles.size(), l.liquid.size() + l.walls.size());
    for (std::size_t k = 0; k < particles.size(); ++k) {
        const bool liquid = k < l.liquid.size();
        // The global list holds the liquid first and the walls after it, so index 660 is walls[0].
        // The size check above keeps both lookups in range.
        const scene::Particle& want = liquid ? l.liquid[k] : l.walls[k - l.liquid.size()];
        const _particle* q = particles[k];
        EXPECT_EQ(q->type, liquid ? FLUID : WALL) << k;
        for (int a = 0; a < 2; ++a) {
            EXPECT_TRUE(sameBits(q->pos[a], want.pos[a])) << k << " axis " << a << ": " << q->pos[a] << " vs "
                                                          << want.pos[a];
            EXPECT_TRUE(sameBits(q->vel[a], want.vel[a])) << k;
        }
    }
    // The box reaches into the ring: 24 x 32 lattice points, 22 x 30 kept.
    EXPECT_EQ(l.region_points, std::vector<int>{24 * 32});
    // The spacing is 0.0125, so a box from the corner to (0.3, 0.4) covers 0.3 / 0.0125 = 24 by 32
    // points. The ring is one cell of 0.025, which takes the first two points along each axis and
    // leaves 22 by 30. region_points counts before the walls are cut out, region_kept after.
    EXPECT_EQ(l.region_kept, std::vector<int>{660});
}

// Every length follows the cell size: on 80 cells the ring is one (half as
// wide) cell, the lattice half as far apart, so the block from the ring to
// (0.3, 0.4) is 23 x 31 cells of 2 x 2 particles.
TEST(SceneLayout, DamBreakOnEightyCells) {
    const scene::Layout l = scene::layout(scene::find("dam-break"), 80);
    // Without the ring's 0.0125 the block is 0.2875 by 0.3875, which is 23 by 31 cells of 0.0125,
    // with two particles per cell along each axis.
    EXPECT_EQ(l.liquid.size(), 46u * 62u);
    // The first point outside the ring lies a quarter of a cell past it: 0.0125 + 0.003125 =
    // 0.015625. The last one, below, lies as far inside the box's far corner: 0.3 - 0.003125 =
    // 0.296875.
    EXPECT_FLOAT_EQ(l.liquid.front().pos[0], 0.015625f);
    EXPECT_FLOAT_EQ(l.liquid.front().pos[1], 0.015625f);
    // Liquid is listed column by column from the bottom up, so the second particle stands directly
    // above the first, one spacing of 1 / 160 higher.
    EXPECT_FLOAT_EQ(l.liquid[1].pos[1] - l.liquid[0].pos[1], 0.00625f);
    EXPECT_FLOAT_EQ(l.liquid.back().pos[0], 0.296875f);
    EXPECT_FLOAT_EQ(l.liquid.back().pos[1], 0.396875f);
    int ring = 0;
    for (const scene::Particle& w : l.walls) {
        const float x = w.pos[0], y = w.pos[1];
        // Wall particles sit on cell centres, so those of the ring lie half a cell, 0.00625, from
        // a side, well within the one cell tested here. A disc cell that is also a ring cell
        // counts as ring.
        if (x < 0.0125f || x > 0.9875f || y < 0.0125f || y > 0.9875f) ++ring;
    }
    // Four sides of 80 cells share four corners: 4 * 80 - 4 = 4 * 79 = 316.
    EXPECT_EQ(ring, 4 * 79);
    // 89 is the disc's count outside the ring on 40 cells. Half the cell size gives about four
    // times as many, and the slack of 40 allows for cells along the rim that fall in or out
    // differently.
    EXPECT_GT(l.walls.size() - ring, 4u * 89u - 40u);  // the quarter disc, about four times its 40-cell area
}

// Pins how regions combine: a wall cell takes out the liquid points in it, the counts are kept per
// region even where regions overlap, and a point covered twice still makes one particle, with the
// velocity of the region listed last.
TEST(SceneLayout, RegionRules) {
    // One cell of liquid at (20, 20) with a velocity, one wall box over cell
    // (10, 10) that swallows the liquid there, and a point covered twice.
    const scene::Description d = scene::parse(R"({
        "liquid": [
          {"shape": "box", "min": [0.5, 0.5], "max": [0.525, 0.525], "velocity": [1, 2]},
          {"shape": "box", "min": [0.24, 0.24], "max": [0.3, 0.3]},
          {"shape": "box", "min": [0.5, 0.5], "max": [0.51, 0.51], "velocity": [-3, 0]}
        ],
        "walls": [{"shape": "box", "min": [0.25, 0.25], "max": [0.275, 0.275]}]
      })",
                                              "rules.json");
    const scene::Layout l = scene::layout(d, 40);
    // Lattice points on 40 cells lie at 0.00625 + 0.0125 * a. Between 0.5 and 0.525 there are two
    // (0.50625, 0.51875), so 4 in the square; between 0.24 and 0.3 there are five (0.24375 to
    // 0.29375), so 25; between 0.5 and 0.51 there is one.
    EXPECT_EQ(l.region_points, (std::vector<int>{4, 25, 1}));
    // The wall cell spans 0.25 to 0.275 and holds the points 0.25625 and 0.26875 along each axis.
    // That takes 4 of the second region's 25 and leaves 21.
    EXPECT_EQ(l.region_kept, (std::vector<int>{4, 21, 1}));
    // The counts per region add up to 26, but there are 25 particles: the third region's point is
    // one of the first region's four.
    ASSERT_EQ(l.liquid.size(), 4u + 21u);
    // The ring's 156 cells and the one cell whose centre, 0.0125 + 0.025 * 10 = 0.2625, lies
    // strictly inside the wall box.
    EXPECT_EQ(l.walls.size(), 156u + 1u);
    bool found_wall = false;
    for (const scene::Particle& p : l.walls) found_wall |= p.pos[0] == 0.2625f && p.pos[1] == 0.2625f;
    EXPECT_TRUE(found_wall);
    for (const scene::Particle& p : l.liquid) {
        EXPECT_FALSE(p.pos[0] > 0.25f && p.pos[0] < 0.275f && p.pos[1] > 0.25f && p.pos[1] < 0.275f);
        const bool cell_20 = p.pos[0] > 0.5f && p.pos[0] < 0.525f && p.pos[1] > 0.5f && p.pos[1] < 0.525f;
        if (!cell_20) {
            // The second region gives no velocity, and its liquid starts at rest.
            EXPECT_EQ(p.vel[0], 0.0f);
            continue;
        }
        // (0.50625, 0.50625) lies in the third region too, which is listed last.
        const bool twice = p.pos[0] < 0.51f && p.pos[1] < 0.51f;
        EXPECT_EQ(p.vel[0], twice ? -3.0f : 1.0f) << p.pos[0] << "," << p.pos[1];
        EXPECT_EQ(p.vel[1], twice ? 0.0f : 2.0f);
    }
    // A grid out of range is an error of the caller and not of the scene, so it throws
    // std::invalid_argument and not scene::Error. The Description was accepted by parse before
    // this.
    EXPECT_THROW(scene::layout(d, scene::min_grid - 1), std::invalid_argument);
    EXPECT_THROW(scene::layout(d, scene::max_grid + 1), std::invalid_argument);
}

// The layout's rules written point by point: every lattice point and cell
// centre tested against every region, the last region that holds a point
// giving its velocity. Slow, and the definition the layout must match.
scene::Layout pointByPoint(const scene::Description& d, int n) {
    scene::Layout out;
    // One flag per cell, stored as i * n + j. The walls must be finished before the liquid loop,
    // which looks up each point's cell here. The product is taken in size_t so that it does not
    // overflow an int.
    std::vector<char> wall(static_cast<std::size_t>(n) * n, 0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double x = 1.0 / (2 * n) + 1.0 / n * i, y = 1.0 / (2 * n) + 1.0 / n * j;
            // The outermost cells are wall whatever the scene says, so a scene without walls still
            // has a closed tank.
            bool is_wall = i == 0 || j == 0 || i == n - 1 || j == n - 1;
            for (const scene::Region& w : d.walls)
                is_wall = is_wall || (w.shape == scene::Shape::box
                                          ? x > w.min[0] && x < w.max[0] && y > w.min[1] && y < w.max[1]
                                          : std::hypot(x - w.centre[0], y - w.centre[1]) < w.radius);
            if (!is_wall) continue;
            wall[static_cast<std::size_t>(i) * n + j] = 1;
            // Walls are listed by column i and then by row j, and they never move. The position is
            // worked out in double and rounded to float once, at the end; rounding earlier could
            // change the last bit, which the comparison would notice.
            out.walls.push_back({{static_cast<float>(x), static_cast<float>(y)}, {0.0f, 0.0f}});
        }
    }
    out.region_points.assign(d.liquid.size(), 0);
    out.region_kept.assign(d.liquid.size(), 0);
    for (int a = 0; a < 2 * n; ++a) {
        for (int b = 0; b < 2 * n; ++b) {
            // Two points per cell along each axis, a quarter of a cell in from its sides: on 40
            // cells they lie at 0.00625, 0.01875, 0.03125 and so on.
            const double x = 1.0 / (4 * n) + 1.0 / (2 * n) * a, y = 1.0 / (4 * n) + 1.0 / (2 * n) * b;
            // Points 2i and 2i + 1 lie in cell i, so halving with integer division finds the cell:
            // a = 20 and a = 21 both give cell 10.
            const bool in_wall = wall[static_cast<std::size_t>(a / 2) * n + b / 2] != 0;
            const scene::Region* holder = nullptr;
            for (std::size_t k = 0; k < d.liquid.size(); ++k) {
                const scene::Region& q = d.liquid[k];
                // The bounds of a liquid box are rounded to float before the test, while those of
                // a wall box above stay double. It matters for points on or next to a bound: a max
                // of 0.1 becomes about 0.1000000015 and takes in a point just above 0.1. The
                // layout has to agree on such points, so the casts must stay.
                const bool inside = q.shape == scene::Shape::box
                                        ? x > static_cast<float>(q.min[0]) && x < static_cast<float>(q.max[0]) &&
                                              y > static_cast<float>(q.min[1]) && y < static_cast<float>(q.max[1])
                                        : std::hypot(x - q.centre[0], y - q.centre[1]) < q.radius;
                if (!inside) continue;
                // Counted before the wall test, so region_points includes points lost to walls,
                // and a point in two regions counts for both.
                ++out.region_points[k];
                if (in_wall) continue;
                ++out.region_kept[k];
                // Overwritten by each later region that holds the point, so the last one listed
                // gives the velocity.
                holder = &q;
            }
            // Placed after the loop over the regions so that a point makes at most one particle,
            // however many regions cover it.
            if (holder != nullptr)
                out.liquid.push_back({{static_cast<float>(x), static_cast<float>(y)},
                                      {static_cast<float>(holder->velocity[0]), static_cast<float>(holder->velocity[1])}});
        }
    }
    return out;
}

// A failing ASSERT leaves this helper but not its caller, which goes on to its next comparison.
// Comparing the sizes first keeps the indexing below in range, and stopping at the first
// difference avoids a message for every particle after it.
void expectSameParticles(const std::vector<scene::Particle>& got, const std::vector<scene::Particle>& want,
                         const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) {
        for (int axis = 0; axis < 2; ++axis) {
            ASSERT_TRUE(sameBits(got[k].pos[axis], want[k].pos[axis])) << what << " " << k;
            ASSERT_TRUE(sameBits(got[k].vel[axis], want[k].vel[axis])) << what << " " << k;
        }
    }
}

// The layout visits each region's own points only; it must place exactly
// the particles the point-by-point rules place, in their order, with the
// same counts per region: on overlapping boxes and discs of every size, wall
// discs reaching past the tank, and bounds and radii that fall exactly on
// lattice points and cell centres (where "strictly inside" decides), on
// grids even and odd.
TEST(SceneLayout, RegionsLaidOutAsPointByPoint) {
    // A fixed seed repeats the same sequence of raw numbers on each run, so a failure named by its
    // grid and trial can be run again. Adding or removing a draw anywhere below changes the scenes
    // that follow.
    std::mt19937 random(7);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    for (const int n : {16, 17, 40, 41, 97, 256}) {
        // A coordinate on the lattice or the cell centres now and then.
        const auto coordinate = [&](double lo, double hi) {
            const double x = uniform(lo, hi);
            switch (random() % 4) {
                // Snaps x to a particle's lattice point: on 40 cells 0.31 gives floor(24.8) = 24
                // and so 0.00625 + 24 / 80 = 0.30625. A quarter of the draws take this path, where
                // a strict and a loose comparison with the bound differ.
                case 0: return 1.0 / (4 * n) + 1.0 / (2 * n) * std::floor(x * 2 * n);
                // The same for wall particles, on cell centres: 0.31 gives floor(12.4) = 12 and so
                // 0.0125 + 12 / 40 = 0.3125.
                case 1: return 1.0 / (2 * n) + 1.0 / n * std::floor(x * n);
                default: return x;
            }
        };
        // The point-by-point reference tests 4 * n * n points against all the liquid regions,
        // 262,144 points on 256 cells, so the large grid gets fewer trials.
        for (int trial = 0; trial < (n > 100 ? 6 : 25); ++trial) {
            scene::Description d;
            const int regions = 1 + static_cast<int>(random() % 12);
            // The first regions entries are liquid, 1 to 12 of them, and the last four are walls.
            for (int k = 0; k < regions + 4; ++k) {
                scene::Region q;
                const bool liquid = k < regions;
                if (random() % 2 == 0) {
                    q.shape = scene::Shape::box;
                    for (int axis = 0; axis < 2; ++axis) {
                        q.min[axis] = coordinate(0.0, 0.9);
                        // Cut off at 1 so that the box ends at the tank's side. Discs get no such
                        // cut, and as the Description goes straight to layout without parse, they
                        // may reach outside.
                        q.max[axis] = std::fmin(1.0, q.min[axis] + coordinate(0.0, 1.0));
                    }
                } else {
                    q.shape = scene::Shape::disc;
                    q.centre[0] = coordinate(0.0, 1.0);
                    q.centre[1] = coordinate(0.0, 1.0);
                    // Now and then a radius that puts lattice points exactly on the rim.
                    q.radius = random() % 3 == 0 ? (1 + random() % 40) / (2.0 * n) : uniform(0.0, liquid ? 0.5 : 1.0);
                }
                // Random velocities differ from region to region, so where regions overlap a
                // particle shows which of them it was taken from.
                q.velocity[0] = uniform(-5, 5);
                q.velocity[1] = uniform(-5, 5);
                (liquid ? d.liquid : d.walls).push_back(q);
            }
            // Every fifth trial keeps the ring alone, which covers an empty list of walls.
            if (trial % 5 == 0) d.walls.clear();
            SCOPED_TRACE("grid " + std::to_string(n) + ", trial " + std::to_string(trial));
            const scene::Layout got = scene::layout(d, n), want = pointByPoint(d, n);
            expectSameParticles(got.walls, want.walls, "walls");
            expectSameParticles(got.liquid, want.liquid, "liquid");
            EXPECT_EQ(got.region_points, want.region_points);
            EXPECT_EQ(got.region_kept, want.region_kept);
        }
    }
    for (const std::string& name : scene::built_in_names()) {
        for (const int n : {16, 40, 128, 256}) {
            // The grid is passed to find as well as to layout, because whether a scene is accepted
            // depends on it: liquid can lie wholly inside the ring on a coarse grid.
            const scene::Description d = scene::find(name, n);
            const scene::Layout got = scene::layout(d, n), want = pointByPoint(d, n);
            SCOPED_TRACE(name + " on " + std::to_string(n) + " cells");
            expectSameParticles(got.walls, want.walls, "walls");
            expectSameParticles(got.liquid, want.liquid, "liquid");
            EXPECT_EQ(got.region_points, want.region_points);
            EXPECT_EQ(got.region_kept, want.region_kept);
        }
    }
}

// Every built-in scene reads, names itself as its file does, and lays out
// with liquid inside the tank and outside every wall cell on each grid.
TEST(BuiltInScenes, ParseAndLayOut) {
    const std::vector<std::string> names = scene::built_in_names();
    for (const char* required : {"dam-break", "drop", "double-dam-break"})
        EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
    EXPECT_GE(names.size(), 4u);
    for (const std::string& name : names) {
        for (const int n : {16, 40, 80, 256}) {
            SCOPED_TRACE(name + " on " + std::to_string(n) + " cells");
            const scene::Description d = scene::find(name, n);
            EXPECT_EQ(d.name, name);
            EXPECT_FALSE(d.description.empty());
            const scene::Layout l = scene::layout(d, n);
            std::set<std::pair<int, int>> wall_cells;
            for (const scene::Particle& w : l.walls) {
                // Turns a position back into a cell index, the reverse of (i + 0.5) / n: 0.2625 on
                // 40 cells gives 10.5 - 0.5 = 10. The result is near a whole number if the
                // particle sits on a centre; the tolerance covers float rounding.
                const double ci = w.pos[0] * n - 0.5, cj = w.pos[1] * n - 0.5;
                ASSERT_NEAR(ci, std::round(ci), 1e-3);  // at a cell centre
                ASSERT_NEAR(cj, std::round(cj), 1e-3);
                wall_cells.insert({int(std::round(ci)), int(std::round(cj))});
            }
            // A set drops duplicates, so equal sizes mean that no two wall particles share a cell.
            ASSERT_EQ(wall_cells.size(), l.walls.size());
            for (int k = 0; k < n; ++k) {
                // The k-th cell of the bottom, top, left and right side in turn. Corners are
                // looked up twice, which does no harm.
                for (auto cell : {std::pair{k, 0}, {k, n - 1}, {0, k}, {n - 1, k}})
                    ASSERT_EQ(wall_cells.count(cell), 1u) << cell.first << "," << cell.second;
            }
            ASSERT_GT(l.liquid.size(), 0u);
            for (const scene::Particle& p : l.liquid) {
                ASSERT_GT(p.pos[0], 1.0f / n);
                ASSERT_LT(p.pos[0], 1.0f - 1.0f / n);
                ASSERT_GT(p.pos[1], 1.0f / n);
                ASSERT_LT(p.pos[1], 1.0f - 1.0f / n);
                // Truncation gives the cell reliably here, since liquid lies a quarter of a cell
                // away from the nearest cell border: 0.30625 * 40 = 12.25 gives 12.
                const std::pair<int, int> cell{int(p.pos[0] * n), int(p.pos[1] * n)};
                ASSERT_EQ(wall_cells.count(cell), 0u) << p.pos[0] << "," << p.pos[1];
                ASSERT_TRUE(std::isfinite(p.vel[0]) && std::isfinite(p.vel[1]));
            }
        }
    }
}

// Each bad file is refused with one line naming the file and the fault.
TEST(SceneFile, BadFilesAreRefused) {
    // This text is 50 characters long, and several expected messages count on it: after the 12
    // characters of {"liquid": [ the truncated file ends at 62 and fails at column 63, and the NUL
    // after the closing ]} is byte 65. Changing the text shifts those numbers.
    const std::string box = R"({"shape": "box", "min": [0, 0], "max": [0.3, 0.4]})";
    struct Case {
        const char* why;
        std::string text;
        std::string message;
    };
    // Messages are matched whole, including the JSON parser's own wording. Two cases near the end
    // look alike but differ: a box up to x = 0.02 holds points (0.00625, 0.01875), all of them in
    // the ring, so it "lies entirely inside walls"; a disc of radius 0.002 around (0.5, 0.5)
    // misses the nearest points, about 0.0088 away, so it "holds no particle".
    const Case cases[] = {
        {"malformed", "{\"liquid\": [\n  {\"shape\": \"box\",}\n]}",
         "bad.json: malformed JSON: parse error at line 2, column 19: syntax error while parsing object key - "
         "unexpected '}'; expected string literal"},
        {"truncated", "{\"liquid\": [" + box,
         "bad.json: malformed JSON: parse error at line 1, column 63: syntax error while parsing array - "
         "unexpected end of input; expected ']'"},
        {"empty text", "", "bad.json: malformed JSON: parse error at line 1, column 1: syntax error while parsing value - "
                           "unexpected end of input; expected '[', '{', or a literal"},
        {"broken UTF-8", "{\"name\": \"caf\xe9\", \"liquid\": []}",
         "bad.json: malformed JSON: parse error at line 1, column 15: syntax error while parsing value - invalid "
         "string: ill-formed UTF-8 byte; last read: '\"caf?\"'"},
        {"raw line break in a string", "{\"name\": \"a\nb\"}",
         "bad.json: malformed JSON: parse error at line 2, column 0: syntax error while parsing value - invalid "
         "string: control character U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"a<U+000A>'"},
        // The key's bytes as they are; the programs escape them when they print.
        {"escaped line break in a key", "{\"liquid\": [" + box + "], \"a\\nb\": 1}",
         "bad.json: unknown key \"a\nb\" (expected name, description, liquid, walls, switches, physics, sources, drains, obstacles)"},
        {"not an object", "[" + box + "]", "bad.json: the scene must be an object, not a list"},
        {"twice the same key", "{\"liquid\": [" + box + "], \"liquid\": []}",
         "bad.json: key \"liquid\" appears twice in one object"},
        {"unknown key", "{\"liquid\": [" + box + "], \"wall\": []}",
         "bad.json: unknown key \"wall\" (expected name, description, liquid, walls, switches, physics, sources, drains, obstacles)"},
        {"unknown region key", R"({"liquid": [{"shape": "disc", "center": [0.5, 0.5], "radius": 0.1}]})",
         "bad.json: liquid[0]: unknown key \"center\" (expected shape, centre, radius, velocity)"},
        {"walls do not move", R"({"liquid": [)" + box + R"(], "walls": [{"shape": "disc", "centre": [0.5, 0.5],
            "radius": 0.1, "velocity": [0, 1]}]})",
         "bad.json: walls[0]: unknown key \"velocity\" (expected shape, centre, radius)"},
        {"unknown shape", R"({"liquid": [{"shape": "triangle"}]})",
         "bad.json: liquid[0]: unknown shape \"triangle\" (expected box or disc)"},
        {"no shape", R"({"liquid": [{"min": [0, 0], "max": [1, 1]}]})", "bad.json: liquid[0]: missing key \"shape\""},
        {"missing corner", R"({"liquid": [{"shape": "box", "min": [0, 0]}]})", "bad.json: liquid[0]: missing key \"max\""},
        {"number as text", R"({"liquid": [{"shape": "disc", "centre": [0.5, 0.5], "radius": "0.1"}]})",
         "bad.json: liquid[0].radius must be a number, not a string"},
        {"three numbers", R"({"liquid": [{"shape": "box", "min": [0, 0, 0], "max": [1, 1]}]})",
         "bad.json: liquid[0].min must be a list of two numbers, not a list"},
        {"number for a pair", R"({"liquid": [{"shape": "box", "min": 0, "max": [1, 1]}]})",
         "bad.json: liquid[0].min must be a list of two numbers, not a number"},
        {"text in a pair", R"({"liquid": [{"shape": "box", "min": [0, "0"], "max": [1, 1]}]})",
         "bad.json: liquid[0].min must be a number, not a string"},
        {"switch as a number", R"({"liquid": [)" + box + R"(], "switches": {"splitting": 1}})",
         "bad.json: switches.splitting must be true or false, not a number"},
        {"unknown switch", R"({"liquid": [)" + box + R"(], "switches": {"tension": true}})",
         "bad.json: switches: unknown key \"tension\" (expected splitting, correction, jittered, stuck_reposition)"},
        {"cfl of 0", R"({"liquid": [)" + box + R"(], "physics": {"cfl": 0}})",
         "bad.json: physics: cfl must be above 0 (the most cells a particle may cross in a substep)"},
        {"negative cfl", R"({"liquid": [)" + box + R"(], "physics": {"cfl": -1}})",
         "bad.json: physics: cfl must be above 0 (the most cells a particle may cross in a substep)"},
        {"cfl as text", R"({"liquid": [)" + box + R"(], "physics": {"cfl": "1"}})",
         "bad.json: physics.cfl must be a number, not a string"},
        {"volume correction as a number", R"({"liquid": [)" + box + R"(], "physics": {"volume_correction": 1}})",
         "bad.json: physics.volume_correction must be true or false, not a number"},
        {"unknown physics key", R"({"liquid": [)" + box + R"(], "physics": {"dt": 0.001}})",
         "bad.json: physics: unknown key \"dt\" (expected cfl, volume_correction, gravity, step, flip, surface_tension, viscosity)"},
        {"physics not an object", R"({"liquid": [)" + box + R"(], "physics": [1]})",
         "bad.json: physics must be an object, not a list"},
        {"regions not a list", R"({"liquid": )" + box + "}", "bad.json: liquid must be a list of regions, not an object"},
        {"region not an object", R"({"liquid": [[0, 0, 1, 1]]})", "bad.json: liquid[0] must be an object, not a list"},
        {"name with a space", R"({"name": "my scene", "liquid": [)" + box + "]}",
         "bad.json: name must be 1 to 32 letters, digits or signs, without spaces"},
        {"two-line description", R"({"description": "one\ntwo", "liquid": [)" + box + "]}",
         "bad.json: description must be one line of at most 120 characters"},
        {"not finite", R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [0.3, 0.4], "velocity": [1e999, 0]}]})",
         "bad.json: malformed JSON: number overflow parsing '1e999'"},
        {"faster than a push", R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [0.3, 0.4], "velocity": [12, 12]}]})",
         "bad.json: liquid[0].velocity (12, 12) is too fast: speed 16.9706, at most 16.6667 (a push's limit, 4 cells "
         "a step at grid 40)"},
        {"velocity that overflows a float",
         R"({"liquid": [)" + box + R"(, {"shape": "disc", "centre": [0.5, 0.5], "radius": 0.1, "velocity": [0, -1e36]}]})",
         "bad.json: liquid[1].velocity (0, -1e+36) is too fast: speed 1e+36, at most 16.6667 (a push's limit, 4 cells "
         "a step at grid 40)"},
        {"NUL byte after the scene", "{\"liquid\": [" + box + "]}" + std::string(1, '\0') + "{\"walls\": 1",
         "bad.json: holds a NUL byte (byte 65 of 76); a scene file is JSON text"},
        {"NUL byte in a string", "{\"name\": \"a" + std::string(1, '\0') + "b\", \"liquid\": [" + box + "]}",
         "bad.json: holds a NUL byte (byte 12 of 79); a scene file is JSON text"},
        {"escaped NUL in a key", "{\"liquid\": [" + box + "], \"a\\u0000b\": 1}",
         "bad.json: unknown key \"a" + std::string(1, '\0') + "b\" (expected name, description, liquid, walls, switches, physics, sources, drains, obstacles)"},
        {"box past the right wall", R"({"liquid": [{"shape": "box", "min": [0.5, 0], "max": [1.2, 0.4]}]})",
         "bad.json: liquid[0]: box (0.5, 0) to (1.2, 0.4) reaches outside the unit square"},
        {"box below the floor", R"({"walls": [{"shape": "box", "min": [0.5, -0.1], "max": [0.6, 0.4]}],
            "liquid": [)" + box + "]}",
         "bad.json: walls[0]: box (0.5, -0.1) to (0.6, 0.4) reaches outside the unit square"},
        {"box upside down", R"({"liquid": [{"shape": "box", "min": [0, 0.4], "max": [0.3, 0.2]}]})",
         "bad.json: liquid[0]: box min (0, 0.4) must lie below and left of max (0.3, 0.2)"},
        {"liquid disc past the wall", R"({"liquid": [{"shape": "disc", "centre": [0.95, 0.5], "radius": 0.1}]})",
         "bad.json: liquid[0]: disc of radius 0.1 around (0.95, 0.5) reaches outside the unit square"},
        {"wall disc centre outside", R"({"liquid": [)" + box + R"(], "walls": [{"shape": "disc", "centre": [1.1, 0],
            "radius": 0.3}]})",
         "bad.json: walls[0]: disc centre (1.1, 0) lies outside the unit square"},
        {"no radius", R"({"liquid": [{"shape": "disc", "centre": [0.5, 0.5], "radius": 0}]})",
         "bad.json: liquid[0]: radius must be above 0"},
        {"no liquid key", R"({"name": "dry"})", "bad.json: no liquid: the key \"liquid\" is missing"},
        {"no liquid regions", R"({"liquid": []})", "bad.json: no liquid: the list \"liquid\" is empty"},
        {"liquid inside a wall box", R"({"liquid": [)" + box + R"(, {"shape": "box", "min": [0.5, 0.5],
            "max": [0.6, 0.6]}], "walls": [{"shape": "box", "min": [0.45, 0.45], "max": [0.65, 0.65]}]})",
         "bad.json: liquid[1]: lies entirely inside walls at grid 40"},
        {"liquid inside the ring", R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [0.02, 1]}]})",
         "bad.json: liquid[0]: lies entirely inside walls at grid 40"},
        {"liquid inside a wall disc", R"({"liquid": [{"shape": "disc", "centre": [0.9, 0.1], "radius": 0.05}],
            "walls": [{"shape": "disc", "centre": [1, 0], "radius": 0.3}]})",
         "bad.json: liquid[0]: lies entirely inside walls at grid 40"},
        {"drop between lattice points", R"({"liquid": [{"shape": "disc", "centre": [0.5, 0.5], "radius": 0.002}]})",
         "bad.json: liquid[0]: holds no particle at grid 40 (smaller than the particle spacing of half a cell)"},
    };
    // The grid is left at its default, which is why the messages say grid 40. EXPECT lets the
    // remaining cases run after one fails.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.why;
}

// A scene's liquid starts no faster than the fastest push moves it on the
// default grid (four of its cells a step), on every grid alike, so that a
// file that runs on one grid runs on all.
TEST(SceneFile, VelocitiesUpToTheFastestPush) {
    // Four cells of 1 / 40 are a distance of 0.1, and 0.1 / 16.6667 is a step of 0.006. The limit
    // is a speed in tank widths per second, the same number on each grid.
    EXPECT_NEAR(scene::max_speed, 16.6667, 1e-4);
    // The limit is on the length of the velocity, not on its components: (11.78, -11.78) has speed
    // 16.659 and passes, (-12, 12) has 16.97 and is refused although both parts are below 16.6667.
    struct Case {
        double vx, vy;
        bool accepted;
    } cases[] = {
        {16.66, 0, true},          {0, -16.66, true},      {11.78, -11.78, true},  {-3, 0.5, true},
        {16.67, 0, false},         {-12, 12, false},       {0, 1000, false},       {1e36, 0, false},
        {-1e300, 1e300, false},    {1e308, 1e308, false},  // a speed beyond the double range
    };
    for (const Case& c : cases) {
        std::ostringstream text;
        // 17 significant digits bring a double back unchanged when it is read, so the exact
        // comparison with static_cast<float>(c.vx) below holds.
        text.precision(17);
        text << R"({"liquid": [{"shape": "box", "min": [0.3, 0.3], "max": [0.6, 0.6], "velocity": [)" << c.vx << ", "
             << c.vy << "]}]}";
        for (const int n : {16, 40, 256}) {
            const std::string why = refusal(text.str(), n);
            SCOPED_TRACE(text.str() + " on " + std::to_string(n) + " cells");
            if (!c.accepted) {
                // Only the start of the message is checked, as the numbers printed after it differ
                // from case to case.
                EXPECT_NE(why.find("liquid[0].velocity ("), std::string::npos) << why;
                continue;
            }
            EXPECT_EQ(why, "");
            const scene::Layout l = scene::layout(scene::parse(text.str(), "fast.json", n), n);
            ASSERT_FALSE(l.liquid.empty());
            EXPECT_EQ(l.liquid.front().vel[0], static_cast<float>(c.vx));
            EXPECT_EQ(l.liquid.front().vel[1], static_cast<float>(c.vy));
        }
    }
}

// The physics, sources, drains and obstacles are refused as the regions
// are: one line naming the key and what is wrong.
TEST(SceneFile, BadPhysicsSourcesDrainsAndObstaclesAreRefused) {
    // Left open on purpose: it ends in a comma, and each case adds its key and the closing brace.
    // The pool itself is a valid scene, so the refusal comes from what the case adds.
    const std::string pool = R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.2]}], )";
    // The keys of a region without its braces, so that a case can add velocity, start or path to
    // the same object. The box is 0.1 by 0.2 with its centre at (0.45, 0.4), where most of the
    // paths begin.
    const std::string post = R"("shape": "box", "min": [0.4, 0.3], "max": [0.5, 0.5])";
    struct Case {
        const char* why;
        std::string text;
        std::string message;
    };
    // A keyframe is [t, x, y] with the shape's centre at (x, y): at (0.98, 0.4) the box spans 0.93
    // to 1.03 and leaves the tank. The speed between two keyframes is held to the same limit as a
    // given velocity: from x = 0.3 to 0.6 in 0.01 is 30, so that path is refused.
    const Case cases[] = {
        {"gravity not a pair", pool + R"("physics": {"gravity": 9.8}})",
         "bad.json: physics.gravity must be a list of two numbers, not a number"},
        {"gravity as text", pool + R"("physics": {"gravity": ["0", "-9.8"]}})",
         "bad.json: physics.gravity must be a number, not a string"},
        {"gravity out of all measure", pool + R"("physics": {"gravity": [0, -5000]}})",
         "bad.json: physics: gravity must be at most 1000 in size"},
        {"zero step", pool + R"("physics": {"step": 0}})",
         "bad.json: physics: step must be above 0 and at most 0.1 (seconds)"},
        {"negative step", pool + R"("physics": {"step": -0.006}})",
         "bad.json: physics: step must be above 0 and at most 0.1 (seconds)"},
        {"step as a flag", pool + R"("physics": {"step": true}})",
         "bad.json: physics.step must be a number, not true or false"},
        {"flip above 1", pool + R"("physics": {"flip": 1.5}})",
         "bad.json: physics: flip must lie in [0, 1] (the FLIP share of the velocity update)"},
        {"flip below 0", pool + R"("physics": {"flip": -0.1}})",
         "bad.json: physics: flip must lie in [0, 1] (the FLIP share of the velocity update)"},
        {"negative tension", pool + R"("physics": {"surface_tension": -1}})",
         "bad.json: physics: surface_tension must be at least 0 (0: off)"},
        {"negative viscosity", pool + R"("physics": {"viscosity": -0.1}})",
         "bad.json: physics: viscosity must be at least 0 (0: off)"},
        {"viscosity as text", pool + R"("physics": {"viscosity": "thick"}})",
         "bad.json: physics.viscosity must be a number, not a string"},
        {"source without velocity", pool + R"("sources": [{)" + post + R"(}]})",
         "bad.json: sources[0]: missing key \"velocity\""},
        {"source too fast", pool + R"("sources": [{)" + post + R"(, "velocity": [0, -20]}]})",
         "bad.json: sources[0].velocity (0, -20) is too fast: speed 20, at most 16.6667 (a push's limit, 4 cells a step at grid 40)"},
        {"source outside", pool + R"("sources": [{"shape": "disc", "centre": [0.98, 0.5], "radius": 0.05,
            "velocity": [0, 0]}]})",
         "bad.json: sources[0]: disc of radius 0.05 around (0.98, 0.5) reaches outside the unit square"},
        {"source stops before it starts", pool + R"("sources": [{)" + post + R"(, "velocity": [0, 0], "start": 2,
            "stop": 1}]})",
         "bad.json: sources[0]: stop must come after start"},
        {"source start as text", pool + R"("sources": [{)" + post + R"(, "velocity": [0, 0], "start": "now"}]})",
         "bad.json: sources[0].start must be a number, not a string"},
        {"drain with a velocity", pool + R"("drains": [{)" + post + R"(, "velocity": [0, 0]}]})",
         "bad.json: drains[0]: unknown key \"velocity\" (expected shape, min, max)"},
        {"drain outside", pool + R"("drains": [{"shape": "box", "min": [0.9, 0], "max": [1.1, 0.1]}]})",
         "bad.json: drains[0]: box (0.9, 0) to (1.1, 0.1) reaches outside the unit square"},
        {"drains not a list", pool + R"("drains": {"shape": "box"}})",
         "bad.json: drains must be a list of regions, not an object"},
        {"keyframes back in time", pool + R"("obstacles": [{)" + post + R"(, "path": [[0, 0.45, 0.4],
            [1, 0.5, 0.4], [0.5, 0.6, 0.4]]}]})",
         "bad.json: obstacles[0].path[2]: keyframe times must increase (0.5 after 1)"},
        {"keyframes at one time", pool + R"("obstacles": [{)" + post + R"(, "path": [[0, 0.45, 0.4],
            [0, 0.5, 0.4]]}]})",
         "bad.json: obstacles[0].path[1]: keyframe times must increase (0 after 0)"},
        {"keyframe not three numbers", pool + R"("obstacles": [{)" + post + R"(, "path": [[0, 0.45]]}]})",
         "bad.json: obstacles[0].path[0] must be a list of three numbers [t, x, y]"},
        {"keyframe takes it outside", pool + R"("obstacles": [{)" + post + R"(, "path": [[0, 0.45, 0.4],
            [1, 0.98, 0.4]]}]})",
         "bad.json: obstacles[0].path[1]: box (0.93, 0.3) to (1.03, 0.5) reaches outside the unit square"},
        {"keyframes too fast", pool + R"("obstacles": [{)" + post + R"(, "path": [[0, 0.3, 0.4],
            [0.01, 0.6, 0.4]]}]})",
         "bad.json: obstacles[0].path[1] (30, 0) is too fast: speed 30, at most 16.6667 (a push's limit, 4 cells a step at grid 40)"},
        {"obstacle too fast", pool + R"("obstacles": [{)" + post + R"(, "velocity": [20, 0]}]})",
         "bad.json: obstacles[0].velocity (20, 0) is too fast: speed 20, at most 16.6667 (a push's limit, 4 cells a step at grid 40)"},
        {"obstacle start outside", pool + R"("obstacles": [{"shape": "disc", "centre": [0.5, 0.5], "radius": 0.1,
            "velocity": [1, 0], "start": [0.05, 0.5]}]})",
         "bad.json: obstacles[0].start: disc of radius 0.1 around (0.05, 0.5) reaches outside the unit square"},
        {"obstacle with path and velocity", pool + R"("obstacles": [{)" + post + R"(, "velocity": [1, 0],
            "path": [[0, 0.45, 0.4]]}]})",
         "bad.json: obstacles[0]: give either \"path\" or \"velocity\" (with \"start\"), not both"},
        {"liquid too fast", R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.2], "velocity": [15, 15]}]})",
         "bad.json: liquid[0].velocity (15, 15) is too fast: speed 21.2132, at most 16.6667 (a push's limit, 4 cells a step at grid 40)"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.why;
    // Each key is taken as given.
    const scene::Description d = scene::parse(
        pool + R"("physics": {"gravity": [1, -2], "step": 0.004, "flip": 0, "surface_tension": 0.5, "viscosity": 0.1},
                  "sources": [{)" + post + R"(, "velocity": [0, -1], "start": 0.5, "stop": 1}],
                  "drains": [{)" + post + R"(}],
                  "obstacles": [{)" + post + R"(, "path": [[0, 0.45, 0.4], [1, 0.55, 0.4]]},
                                {"shape": "disc", "centre": [0.3, 0.6], "radius": 0.05, "velocity": [1, 0],
                                 "start": [0.2, 0.6]}]})",
        "good.json");
    EXPECT_EQ((*d.physics.gravity)[0], 1.0);
    EXPECT_EQ(*d.physics.step, 0.004);
    // A flip of 0 is a value like another; the field is dereferenced because it can also be unset,
    // which is how a key left out is told from one set to 0.
    EXPECT_EQ(*d.physics.flip, 0.0);
    EXPECT_EQ(*d.physics.surface_tension, 0.5);
    EXPECT_EQ(*d.physics.viscosity, 0.1);
    ASSERT_EQ(d.sources.size(), 1u);
    EXPECT_EQ(d.sources[0].start, 0.5);
    EXPECT_EQ(d.sources[0].region.velocity[1], -1.0);
    ASSERT_EQ(d.obstacles.size(), 2u);
    EXPECT_EQ(d.obstacles[0].path.size(), 2u);
    // An obstacle's start is a position, while a source's start, checked above, is a time.
    EXPECT_EQ(d.obstacles[1].start[0], 0.2);
    EXPECT_EQ(d.obstacles[1].velocity[0], 1.0);
    // An obstacle's velocity is kept in the obstacle itself and its region's stays 0, whereas a
    // source keeps its velocity in the region.
    EXPECT_EQ(d.obstacles[1].region.velocity[0], 0.0);
}

// Liquid that survives the ring on fine grids can lie inside it on coarse
// ones: a strip 0.03 wide along the left wall is in the ring at 16 cells.
TEST(SceneFile, WallCheckFollowsTheGrid) {
    const std::string strip = R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [0.05, 0.5]}]})";
    // On 40 cells the strip holds four columns of points, at 0.00625, 0.01875, 0.03125 and
    // 0.04375. The ring is 0.025 wide and takes the first two, so liquid remains.
    EXPECT_EQ(refusal(strip, 40), "");
    // On 16 cells the ring is 0.0625 wide, more than the strip, and both columns of points in it
    // (0.015625 and 0.046875) fall inside the ring.
    EXPECT_EQ(refusal(strip, 16), "bad.json: liquid[0]: lies entirely inside walls at grid 16");
}

// Switches and physics settings keep three states apart: given as true, given as false and not
// given. Defaults are not filled in by parse, so code that reads a Description can tell what the
// scene asked for.
TEST(SceneFile, SwitchesAndDefaults) {
    const scene::Description d = scene::parse(R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [0.3, 0.4]}],
        "switches": {"splitting": false, "jittered": true}})",
                                              "folder/my-pool.json");
    EXPECT_EQ(d.name, "my-pool");  // the file's name when the file gives none
    EXPECT_EQ(d.description, "");
    EXPECT_EQ(d.origin, "folder/my-pool.json");
    // Compared with an optional holding false: an unset optional is not equal to it, so this fails
    // if the key was dropped.
    EXPECT_EQ(d.switches.splitting, std::optional<bool>(false));
    EXPECT_EQ(d.switches.jittered, std::optional<bool>(true));
    EXPECT_FALSE(d.switches.correction.has_value());
    EXPECT_FALSE(d.switches.stuck_reposition.has_value());
    EXPECT_TRUE(d.walls.empty());
    EXPECT_FALSE(d.physics.cfl.has_value());
    EXPECT_FALSE(d.physics.volume_correction.has_value());
    const scene::Description fine = scene::parse(R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [0.3, 0.4]}],
        "physics": {"cfl": 0.5, "volume_correction": false}})",
                                                 "fine.json");
    EXPECT_EQ(fine.physics.cfl, std::optional<double>(0.5));
    EXPECT_EQ(fine.physics.volume_correction, std::optional<bool>(false));
    const std::string liquid = R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [0.3, 0.4]}]})";
    // A name taken from the file loses its folder and extension, and spaces and tabs become
    // dashes, since a name with a space would be refused if the scene gave it itself.
    EXPECT_EQ(scene::parse(liquid, "my pool\tcopy.json").name, "my-pool-copy");
}

TEST(SceneFile, FilesAndNames) {
#ifdef _WIN32
    // Under Wine the build's folder names are not Windows paths.
    const fs::path dir = fs::temp_directory_path() / "brisel_scene_file";
#else
    const fs::path dir = fs::path(BRISEL_TEST_TMPDIR) / "scene_file";
#endif
    fs::create_directories(dir);
    const std::string missing = (dir / "missing.json").string();
    // An earlier run may have left the file, and the case needs it to be absent.
    fs::remove(missing);
    auto message = [](const std::string& arg) {
        try {
            scene::find(arg);
        } catch (const scene::Error& e) {
            // These messages hold no NUL byte, so what() gives them whole. An accepted argument
            // returns an empty string, as refusal does.
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message(missing), missing + ": cannot open: No such file or directory");
    // An argument with a slash is taken as a path and so reaches the check for folders; "splash"
    // below has neither a slash nor .json and is looked up among the built-in names.
    EXPECT_EQ(message(dir.string() + "/"), dir.string() + "/: is a folder, not a scene file");
    // The expected list is put together from built_in_names, so a new built-in scene needs no
    // change here, but the message must list the names in the same order.
    EXPECT_EQ(message("splash"), "\"splash\": no such scene (built in: " + [] {
        std::string all;
        for (const std::string& n : scene::built_in_names()) all += (all.empty() ? "" : ", ") + n;
        return all;
    }() + "; a file needs a path with / or a name ending in .json)");

#ifndef _WIN32
    // Only regular files are read: a device may stream without end (or read
    // as empty), a socket has no text. (A FIFO would hold the program until
    // a writer came; the command-line tests give one to both programs.)
    EXPECT_EQ(message("/dev/null"), "/dev/null: is a device, not a scene file");
    const std::string socket_path = (dir / "scene.sock").string();
    // bind fails when the path already exists, so a socket file from an interrupted run has to go
    // first.
    fs::remove(socket_path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array of about a hundred bytes, and the strict comparison leaves room
    // for the terminating zero that strcpy writes. A build folder with a very long path stops the
    // test here.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // Binding creates the socket file, and that is all the case needs: nothing listens or
    // connects.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(message(socket_path), socket_path + ": is a socket, not a scene file");
    ::close(listener);
    // Closing the descriptor leaves the socket's file in the folder, so it is removed by hand.
    fs::remove(socket_path);
#endif

    const std::string good = (dir / "pool.json").string();
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before find reads it. The same holds for the broken file below.
    std::ofstream(good) << R"({"name": "pool", "liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.2]}]})";
    const scene::Description d = scene::find(good);
    EXPECT_EQ(d.name, "pool");
    // The origin is the path as it was given, and messages about a file start with it too.
    EXPECT_EQ(d.origin, good);
    const std::string broken = (dir / "broken.json").string();
    std::ofstream(broken) << R"({"liquid": [{"shape": "box", "min": [0, 0], "max": [1, 0.2]}], "wals": []})";
    EXPECT_EQ(message(broken), broken + ": unknown key \"wals\" (expected name, description, liquid, walls, switches, physics, sources, drains, obstacles)");

    // A built-in name finds the compiled-in file, the same as the one in scenes/.
    const scene::Description built_in = scene::find("drop");
    EXPECT_EQ(built_in.origin, "scenes/drop.json (built in)");
    // load reads the copy in the source tree by its path, without the lookup by name. If the
    // compiled-in text falls behind the file, the particles below differ.
    const scene::Description from_tree = scene::load(std::string(BRISEL_SOURCE_DIR) + "/scenes/drop.json");
    const scene::Layout a = scene::layout(built_in, 40), b = scene::layout(from_tree, 40);
    // Stops the test when the counts differ, as the loop indexes both lists by the first one's
    // size.
    ASSERT_EQ(a.liquid.size(), b.liquid.size());
    for (std::size_t k = 0; k < a.liquid.size(); ++k) {
        EXPECT_EQ(a.liquid[k].pos[0], b.liquid[k].pos[0]);
        EXPECT_EQ(a.liquid[k].vel[1], b.liquid[k].vel[1]);
    }
}

}  // namespace
