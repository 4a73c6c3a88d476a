// Liquid sealed off by walls (no air cell next to it), and the step's net
// for non-finite values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pressure/sealed.h"
#include "pressure/solver.h"
#include "pressure/solver_internal.h"
#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "sim/world.h"
#include "support/world_support.h"

namespace {

using brisel::PressureSolver;
using brisel::World;
using namespace brisel::test;

const char* nameOf(PressureSolver s) { return s == PressureSolver::ic0 ? "ic0" : "multigrid"; }

// The most iterations each solve may take before it gives up.
int iterationCap(PressureSolver s, int n) { return s == PressureSolver::ic0 ? n * n : std::max(100, n); }

void fillGrids(World& w, char flag) {
    const int n = w.grid.n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            w.A[i][j] = flag;
            w.L[i][j] = flag == WALL ? 1.0f : 1.6f;
            w.p[i][j] = 0.0f;
            w.d[i][j] = 0.0f;
        }
}

void setLiquid(World& w, int i, int j, float divergence) {
    w.A[i][j] = FLUID;
    w.L[i][j] = -0.4f;
    w.d[i][j] = divergence;
}

// Two liquid cells side by side, walls everywhere else: each row of the
// system is n^2 (p_self - p_other) = -(d_self - mean d), so the pressures
// are -/+ (d_a - mean d) / (2 n^2) at zero mean, whether the divergence
// sums to zero or not, with the sub-cell rule on or off.
TEST(SealedPressure, TwoWalledInCellsTakeTheirKnownPressureDifference) {
    struct Case {
        const char* what;
        float d_a, d_b;
    };
    const Case cases[] = {{"divergence summing to zero", 2.0f, -2.0f}, {"divergence summing to 2", 2.0f, 0.0f}};
    for (PressureSolver solver : {PressureSolver::ic0, PressureSolver::multigrid})
        for (const Case& c : cases)
            for (int subcell : {1, 0}) {
                SCOPED_TRACE(std::string(nameOf(solver)) + ", " + c.what + (subcell ? ", subcell" : ", no subcell"));
                const int n = 16;
                World w(n);
                w.pressure_solver = solver;
                w.subcell = subcell;
                fillGrids(w, WALL);
                setLiquid(w, 5, 5, c.d_a);
                setLiquid(w, 6, 5, c.d_b);
                const float residual = solver::solve(w);
                const double mean = (c.d_a + c.d_b) / 2.0;
                const double expected = -(c.d_a - mean) / (2.0 * n * n);
                EXPECT_NEAR(w.p[5][5], expected, 1e-5 * std::fabs(expected));
                EXPECT_NEAR(w.p[6][5], -expected, 1e-5 * std::fabs(expected));
                EXPECT_LT(residual, 1e-6f);
                EXPECT_GE(w.cg_iterations, 1);
                EXPECT_LE(w.cg_iterations, 2);
            }
}

// A liquid column open to the air, and away from it a cell walled in on
// all four sides and a sealed 2 x 3 region, both with divergence. The
// column's pressure must be bit for bit that of the column alone; the
// walled-in cell's pressure is 0; the sealed region's pressure has zero
// mean and solves its equations with the divergence made to sum to zero.
TEST(SealedPressure, SealedRegionsAreSolvedApartFromTheOpenLiquid) {
    for (PressureSolver solver : {PressureSolver::ic0, PressureSolver::multigrid})
        for (int n : {16, 40, 64, 100}) {
            SCOPED_TRACE(std::string(nameOf(solver)) + ", grid " + std::to_string(n));
            auto layOut = [n](World& w, bool sealed) {
                fillGrids(w, AIR);
                for (int i = 1; i < n / 3; ++i)
                    for (int j = 1; j < n / 2; ++j)
                        setLiquid(w, i, j, 3.0f * std::sin(0.37f * i) * std::cos(0.23f * j) + 0.5f);
                // Walls from (i0, j0) to (i0 + 7, j0 + 4); inside them the
                // single cell (i0 + 1, j0 + 2) and the region (i0 + 3 … i0 + 4,
                // j0 + 1 … j0 + 3).
                const int i0 = n / 2, j0 = n / 2;
                for (int i = i0; i <= i0 + 7; ++i)
                    for (int j = j0; j <= j0 + 4; ++j) {
                        w.A[i][j] = WALL;
                        w.L[i][j] = 1.0f;
                    }
                if (!sealed) return;
                setLiquid(w, i0 + 1, j0 + 2, 5.0f);
                for (int i = i0 + 3; i <= i0 + 4; ++i)
                    for (int j = j0 + 1; j <= j0 + 3; ++j) setLiquid(w, i, j, 0.7f * i - 0.3f * j * j);
            };
            World alone(n), both(n);
            for (World* w : {&alone, &both}) w->pressure_solver = solver;
            layOut(alone, false);
            layOut(both, true);
            // The right-hand side, -d, and its mean over the region.
            const int i0 = n / 2, j0 = n / 2;
            double b[8][8] = {}, mean = 0.0;
            for (int i = i0 + 3; i <= i0 + 4; ++i)
                for (int j = j0 + 1; j <= j0 + 3; ++j) {
                    b[i - i0][j - j0] = -both.d[i][j];
                    mean += b[i - i0][j - j0] / 6.0;
                }
            solver::solve(alone);
            solver::solve(both);
            const int open_iterations = alone.cg_iterations;
            for (int i = 1; i < n / 3; ++i)
                for (int j = 1; j < n / 2; ++j) ASSERT_EQ(both.p[i][j], alone.p[i][j]) << i << "," << j;
            EXPECT_EQ(both.p[i0 + 1][j0 + 2], 0.0f);
            double sum = 0.0;
            for (int i = i0 + 3; i <= i0 + 4; ++i)
                for (int j = j0 + 1; j <= j0 + 3; ++j) {
                    sum += both.p[i][j];
                    // n^2 (neighbours * p - sum of the neighbours' p) = b - mean b.
                    double row = 0.0;
                    const int nb[4][2] = {{i + 1, j}, {i - 1, j}, {i, j + 1}, {i, j - 1}};
                    for (const auto& o : nb)
                        if (both.A[o[0]][o[1]] == FLUID) row += both.p[i][j] - both.p[o[0]][o[1]];
                    EXPECT_NEAR(row * n * n, b[i - i0][j - j0] - mean, 1e-3 * n) << i << "," << j;
                    // d is left as the right-hand side solved.
                    EXPECT_NEAR(both.d[i][j], b[i - i0][j - j0] - mean, 1e-4 * std::fabs(mean)) << i << "," << j;
                }
            EXPECT_NEAR(sum, 0.0, 1e-6);
            EXPECT_GT(both.cg_iterations, open_iterations);
            EXPECT_LT(both.cg_iterations, open_iterations + 10);
        }
}

TEST(SealedPressure, RegionsAreFoundWithTheirCellsInRowOrder) {
    // A 6 x 6 grid, read as rows of i: W wall, L liquid, . air.
    const char* rows[6] = {"WWWWWW", "WLWLLW", "WWWLWW", "WLLW.W", "WWWWLW", "WWWWWW"};
    char cells[6][6];
    char* A[6];
    for (int i = 0; i < 6; ++i) {
        A[i] = cells[i];
        for (int j = 0; j < 6; ++j) cells[i][j] = rows[i][j] == 'W' ? WALL : rows[i][j] == 'L' ? FLUID : AIR;
    }
    pressure::SealedRegions sealed;
    // (1, 1) alone; (1, 3), (1, 4), (2, 3) together; (3, 1), (3, 2)
    // together; (4, 4) touches the air at (3, 4).
    ASSERT_EQ(pressure::findSealed(A, 6, sealed), 3);
    EXPECT_EQ(sealed.cells, (std::vector<int>{1 * 6 + 1, 1 * 6 + 3, 1 * 6 + 4, 2 * 6 + 3, 3 * 6 + 1, 3 * 6 + 2}));
    EXPECT_EQ(sealed.size, (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(sealed.label[1 * 6 + 4], sealed.label[2 * 6 + 3]);
    EXPECT_NE(sealed.label[1 * 6 + 1], sealed.label[3 * 6 + 1]);
    EXPECT_EQ(sealed.label[4 * 6 + 4], -1);
    EXPECT_EQ(sealed.label[3 * 6 + 4], -1);
    // The air cell turned to wall seals (4, 4) too.
    cells[3][4] = WALL;
    EXPECT_EQ(pressure::findSealed(A, 6, sealed), 4);
}

// The solve finds its factor and its sealed regions from its list of
// liquid cells; they must be what the grid walks (buildPreconditioner,
// findSealed) give, to the bit and in the same order, on flags of every
// kind: random mixes from mostly liquid to mostly wall, where regions of
// all sizes touch the air, the walls or the box edge, with and without the
// sub-cell rule.
TEST(SealedPressure, TheSolvesListedFactorAndRegionsAreThoseOfTheGridWalks) {
    const int n = 24;
    std::vector<char> flag_cells(n * n);
    std::vector<float> value_cells(n * n), grid_cells(n * n), list_cells(n * n);
    std::vector<char*> A(n);
    std::vector<float*> L(n), from_grid(n), from_list(n);
    for (int i = 0; i < n; ++i) {
        A[i] = flag_cells.data() + i * n;
        L[i] = value_cells.data() + i * n;
        from_grid[i] = grid_cells.data() + i * n;
        from_list[i] = list_cells.data() + i * n;
    }
    std::mt19937 random(7);
    struct Mix {
        double liquid, wall;  // shares of the cells; the rest is air
    };
    const Mix mixes[] = {{0.9, 0.05}, {0.6, 0.3}, {0.5, 0.45}, {0.35, 0.6}, {0.7, 0.0}, {0.2, 0.2}};
    int sealed_found = 0;
    for (const Mix& mix : mixes)
        for (int round = 0; round < 20; ++round) {
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            for (int k = 0; k < n * n; ++k) {
                const double u = unit(random);
                flag_cells[k] = u < mix.liquid ? FLUID : u < mix.liquid + mix.wall ? WALL : AIR;
                // Liquid values as the classification leaves them: negative
                // in liquid cells, 1 in wall cells, positive in air.
                value_cells[k] = flag_cells[k] == FLUID  ? static_cast<float>(-1.2 * unit(random) - 1e-3)
                                 : flag_cells[k] == WALL ? 1.0f
                                                         : static_cast<float>(1.6 * unit(random) + 1e-3);
            }
            SCOPED_TRACE("liquid " + std::to_string(mix.liquid) + ", wall " + std::to_string(mix.wall) + ", round " +
                         std::to_string(round));
            pressure::SealedRegions grid_regions, list_regions;
            const int count = pressure::findSealed(A.data(), n, grid_regions);
            ASSERT_EQ(solver::internal::listedSealed(A.data(), L.data(), n, list_regions), count);
            EXPECT_EQ(list_regions.count, grid_regions.count);
            EXPECT_EQ(list_regions.label, grid_regions.label);
            EXPECT_EQ(list_regions.cells, grid_regions.cells);
            EXPECT_EQ(list_regions.size, grid_regions.size);
            sealed_found += count;
            for (int subcell = 0; subcell <= 1; ++subcell) {
                solver::internal::buildPreconditioner(A.data(), L.data(), from_grid.data(), n, subcell);
                std::fill(list_cells.begin(), list_cells.end(), 0.0f);
                solver::internal::listedFactor(A.data(), L.data(), from_list.data(), n, subcell);
                for (int k = 0; k < n * n; ++k) {
                    if (flag_cells[k] != FLUID) continue;
                    ASSERT_EQ(std::memcmp(&grid_cells[k], &list_cells[k], sizeof(float)), 0)
                        << "cell " << k / n << ", " << k % n << " subcell " << subcell << ": " << grid_cells[k]
                        << " against " << list_cells[k];
                }
            }
        }
    // The mixes hold sealed regions of their own, so both walks are tested
    // on them.
    EXPECT_GT(sealed_found, 100);
}

// The dam break, and with it a sealed pocket of w x h cells at (ci, cj)
// on an n-cell grid, ringed by wall boxes: the scene in domain units.
std::string pocketScene(int n, int ci, int cj, int pw, int ph, bool pocket) {
    auto box = [n](int i0, int j0, int i1, int j1) {
        char text[200];
        std::snprintf(text, sizeof text, "{\"shape\": \"box\", \"min\": [%.17g, %.17g], \"max\": [%.17g, %.17g]}",
                      static_cast<double>(i0) / n, static_cast<double>(j0) / n, static_cast<double>(i1) / n,
                      static_cast<double>(j1) / n);
        return std::string(text);
    };
    std::string text = "{\"name\": \"pocket\", \"liquid\": [{\"shape\": \"box\", \"min\": [0, 0], \"max\": [0.3, 0.4]}";
    if (pocket) text += ", " + box(ci, cj, ci + pw, cj + ph);
    text += "], \"walls\": [{\"shape\": \"disc\", \"centre\": [1, 0], \"radius\": 0.3}";
    if (pocket) {
        text += ", " + box(ci - 1, cj - 1, ci, cj + ph + 1) + ", " + box(ci + pw, cj - 1, ci + pw + 1, cj + ph + 1);
        text += ", " + box(ci, cj - 1, ci + pw, cj) + ", " + box(ci, cj + ph, ci + pw, cj + ph + 1);
    }
    return text + "]}";
}

// The pocket's cells and their ring.
struct Pocket {
    double x0, y0, x1, y1;
    bool holds(const _particle* q) const { return q->pos[0] > x0 && q->pos[0] < x1 && q->pos[1] > y0 && q->pos[1] < y1; }
};

// A single walled-in cell at every grid, and a 2 x 3 region on the finer
// ones (two cells wide, so none of its cells lies inside the liquid, where
// stuck particles could be moved into it), both solves, 120 steps: no
// value is ever non-finite, the ic0 solve never runs to its cap, the
// pocket's liquid stays still in its cells with its mass, and the rest of
// the tank takes exactly the steps it takes without the pocket.
TEST(SealedPocket, StaysStillAndLeavesTheRestOfTheTankAsItRuns) {
    setThreads(1);
    struct Case {
        int n, pw, ph;
    };
    const Case cases[] = {{16, 1, 1}, {40, 1, 1}, {64, 1, 1}, {100, 1, 1}, {64, 2, 3}, {100, 2, 3}};
    for (PressureSolver solver : {PressureSolver::ic0, PressureSolver::multigrid})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nameOf(solver)) + ", grid " + std::to_string(c.n) + ", pocket " +
                         std::to_string(c.pw) + " x " + std::to_string(c.ph));
            // High on the left, where the dam break's liquid never comes
            // near in these steps: the ring's walls are walls for the tank's
            // liquid too, and a splash that reaches them (as it does by step
            // 70 at the right of the tank on the finer grids) rightly takes
            // another path than without them.
            const int ci = static_cast<int>(0.1 * c.n), cj = static_cast<int>(0.85 * c.n);
            const Pocket pocket{static_cast<double>(ci - 1) / c.n, static_cast<double>(cj - 1) / c.n,
                                static_cast<double>(ci + c.pw + 1) / c.n, static_cast<double>(cj + c.ph + 1) / c.n};
            const Pocket inside{static_cast<double>(ci) / c.n, static_cast<double>(cj) / c.n,
                                static_cast<double>(ci + c.pw) / c.n, static_cast<double>(cj + c.ph) / c.n};
            World with(c.n), without(c.n);
            for (World* w : {&with, &without}) {
                w->scene = scene::parse(pocketScene(c.n, ci, cj, c.pw, c.ph, w == &with), "pocket", c.n);
                flip2d::init(*w);
                w->pressure_solver = solver;
            }
            double pocket_mass = 0.0;
            std::size_t pocket_count = 0;
            for (const _particle* q : with.particles)
                if (q->type == FLUID && pocket.holds(q)) {
                    pocket_mass += q->mass_list[0].m;
                    ++pocket_count;
                }
            ASSERT_EQ(pocket_count, static_cast<std::size_t>(4 * c.pw * c.ph));
            double fastest = 0.0;
            for (int s = 1; s <= 120; ++s) {
                flip2d::display(with);
                flip2d::display(without);
                ASSERT_LT(with.cg_iterations, iterationCap(solver, c.n)) << "step " << s;
                ASSERT_EQ(with.nonfinite, 0) << "step " << s;
                // The liquid outside the pocket, in list order, against the
                // run without it; and the pocket's liquid.
                std::vector<const _particle*> outside;
                double mass = 0.0;
                std::size_t count = 0;
                for (const _particle* q : with.particles) {
                    if (q->type != FLUID) continue;
                    ASSERT_TRUE(std::isfinite(q->pos[0]) && std::isfinite(q->pos[1]) && std::isfinite(q->vel[0]) &&
                                std::isfinite(q->vel[1]))
                        << "step " << s;
                    if (!pocket.holds(q)) {
                        outside.push_back(q);
                        continue;
                    }
                    ASSERT_TRUE(inside.holds(q)) << "step " << s << ": a pocket particle in its ring";
                    for (const _mass& share : q->mass_list) mass += share.m;
                    ++count;
                    fastest = std::max(fastest, std::hypot(static_cast<double>(q->vel[0]), q->vel[1]));
                }
                ASSERT_EQ(count, pocket_count) << "step " << s;
                ASSERT_EQ(mass, pocket_mass) << "step " << s;
                std::vector<const _particle*> alone;
                for (const _particle* q : without.particles)
                    if (q->type == FLUID) alone.push_back(q);
                // The premise: the tank's liquid keeps two cells from the ring.
                const double clear = 2.0 / c.n;
                for (const _particle* q : alone)
                    ASSERT_FALSE(q->pos[0] > pocket.x0 - clear && q->pos[0] < pocket.x1 + clear &&
                                 q->pos[1] > pocket.y0 - clear && q->pos[1] < pocket.y1 + clear)
                        << "step " << s << ": the tank's liquid reached the pocket's ring";
                ASSERT_EQ(outside.size(), alone.size()) << "step " << s;
                for (std::size_t k = 0; k < alone.size(); ++k)
                    for (int a = 0; a < 2; ++a) {
                        ASSERT_EQ(outside[k]->pos[a], alone[k]->pos[a]) << "step " << s << ", particle " << k;
                        ASSERT_EQ(outside[k]->vel[a], alone[k]->vel[a]) << "step " << s << ", particle " << k;
                    }
            }
            // Gravity pulls the pocket's liquid down every step and the
            // closed floor stops it again: still, against the tank's metres
            // per second.
            EXPECT_LT(fastest, 0.01);
        }
}

// Non-finite values put where the step would spread them: each is held
// back, counted, and no particle ends the step with one. The first one a
// world catches is said once on standard error.
TEST(NonFiniteNet, HoldsBackWhatWouldSpreadAndCountsIt) {
    setThreads(1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Injection {
        const char* what;
        void (*before)(World&, float);  // between steps
        const char* stage;              // or at the end of this stage
        void (*at)(World&, float);
        bool one;  // exactly one value caught
    };
    // A liquid particle in the middle of the block.
    static auto middle = [](World& w) -> _particle* {
        for (_particle* q : w.particles)
            if (q->type == FLUID && std::fabs(q->pos[0] - 0.15f) < 0.01f && std::fabs(q->pos[1] - 0.1f) < 0.01f) return q;
        return nullptr;
    };
    const Injection injections[] = {
        {"a velocity before the step", [](World& w, float v) { middle(w)->vel[0] = v; }, nullptr, nullptr, true},
        {"a force before the step", [](World& w, float v) { middle(w)->force[1] = v; }, nullptr, nullptr, true},
        {"a velocity after the velocity update", nullptr, "draw", [](World& w, float v) { middle(w)->vel[1] = v; }, true},
        {"a position after the move", nullptr, "advection", [](World& w, float v) { middle(w)->pos[0] = v; }, true},
        {"a face velocity before the solve", nullptr, "p2g",
         [](World& w, float v) { w.u[0][w.grid.n / 10][w.grid.n / 10] = v; }, false},
    };
    for (const Injection& c : injections)
        for (float bad : {nan, std::numeric_limits<float>::infinity()}) {
            SCOPED_TRACE(std::string(c.what) + (std::isnan(bad) ? ", NaN" : ", infinity"));
            World w(40);
            flip2d::init(w);
            for (int s = 0; s < 20; ++s) flip2d::display(w);
            ASSERT_NE(middle(w), nullptr);
            struct Hook {
                const Injection* c;
                World* w;
                float bad;
            } hook{&c, &w, bad};
            if (c.before != nullptr) c.before(w, bad);
            if (c.at != nullptr) {
                w.stage_context = &hook;
                w.stage_hook = [](const char* stage, void* context) {
                    const Hook& h = *static_cast<Hook*>(context);
                    if (stage != nullptr && std::string(stage) == h.c->stage) h.c->at(*h.w, h.bad);
                };
            }
            const double mass = liquidMass(w);
            testing::internal::CaptureStderr();
            flip2d::display(w);
            const int caught = w.nonfinite;
            w.stage_hook = nullptr;
            flip2d::display(w);  // the next step starts from finite values only
            const int after = w.nonfinite;
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find("non-finite"), std::string::npos) << said;
            if (c.one)
                EXPECT_EQ(caught, 1);
            else
                EXPECT_GT(caught, 1);
            EXPECT_EQ(after, 0);
            EXPECT_TRUE(w.nonfinite_reported);
            EXPECT_EQ(liquidMass(w), mass);
            for (const _particle* q : w.particles)
                ASSERT_TRUE(std::isfinite(q->pos[0]) && std::isfinite(q->pos[1]) && std::isfinite(q->vel[0]) &&
                            std::isfinite(q->vel[1]));
        }
}

}  // namespace
