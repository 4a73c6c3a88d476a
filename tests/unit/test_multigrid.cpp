#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/particle.h"
#include "core/world.h"
#include "pressure/solver.h"
#include "support/world_support.h"

namespace {

// Small systems laid out on a world's own grids, sized by the world.
enum class Layout { column, slope };

// column: a liquid column against the left side with a wall beside it and
// air above. slope: liquid below a tilted surface with a wall block inside
// it and a drop in the air above it.
void layOut(brisel::World& w, Layout layout) {
    const int n = w.grid.n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            char flag = AIR;
            if (layout == Layout::column) {
                if (i == n / 3 && j < n / 2) flag = WALL;
                if (i < n / 3 && j < 3 * n / 4) flag = FLUID;
            } else {
                if (j < n / 3 + i / 4) flag = FLUID;
                if (i >= n / 2 && i < n / 2 + n / 8 && j >= n / 8 && j < n / 4) flag = WALL;
                const int di = i - 3 * n / 4, dj = j - 3 * n / 4;
                if (di * di + dj * dj < n * n / 100) flag = FLUID;
            }
            w.A[i][j] = flag;
            // Liquid values: negative inside, varying in the air so the
            // ghost ratios differ from cell to cell.
            w.L[i][j] = flag == FLUID ? -0.3f - 0.1f * static_cast<float>((i + j) % 3)
                                      : 0.2f + 0.15f * static_cast<float>((2 * i + j) % 5);
            w.p[i][j] = 0.0f;
            w.d[i][j] = flag == FLUID ? 3.0f * std::sin(0.37f * i) * std::cos(0.23f * j) + 0.5f : 0.0f;
        }
}

struct Solved {
    std::vector<float> p;
    float residual;
    int iterations;
};

Solved solveWith(brisel::PressureSolver solver, int n, Layout layout, int subcell) {
    brisel::World w(n);
    w.subcell = subcell;
    w.pressure_solver = solver;
    layOut(w, layout);
    Solved out;
    out.residual = solver::solve(w, w.A, w.L, w.p, w.d, n);
    out.iterations = w.cg_iterations;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) out.p.push_back(w.p[i][j]);
    return out;
}

using brisel::test::setThreads;

struct Case {
    const char* name;
    Layout layout;
    int n;
    int subcell;
};

const Case cases[] = {
    {"column 40", Layout::column, 40, 1},
    {"column 40 without sub-cell surface", Layout::column, 40, 0},
    {"slope 40", Layout::slope, 40, 1},
    {"slope 37 (odd sizes on the way down)", Layout::slope, 37, 1},
    {"slope 96 without sub-cell surface", Layout::slope, 96, 0},
};

}  // namespace

TEST(Multigrid, GivesThePressureOfTheIncompleteCholeskySolve) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Solved ic0 = solveWith(brisel::PressureSolver::ic0, c.n, c.layout, c.subcell);
        const Solved mg = solveWith(brisel::PressureSolver::multigrid, c.n, c.layout, c.subcell);
        float largest = 0.0f, apart = 0.0f;
        for (std::size_t k = 0; k < ic0.p.size(); ++k) {
            largest = std::max(largest, std::fabs(ic0.p[k]));
            apart = std::max(apart, std::fabs(ic0.p[k] - mg.p[k]));
            // Zero exactly where the other solve leaves zero (off the liquid).
            EXPECT_EQ(ic0.p[k] == 0.0f, mg.p[k] == 0.0f) << "cell " << k;
        }
        ASSERT_GT(largest, 0.0f);
        EXPECT_LT(apart, 2e-3f * largest);
        EXPECT_LT(mg.residual, 1.1e-3 / c.n);
        EXPECT_GT(mg.iterations, 0);
    }
}

TEST(Multigrid, IterationsStayFlatAsTheGridGrows) {
    int first = 0;
    for (int n : {32, 64, 128, 256}) {
        SCOPED_TRACE("grid " + std::to_string(n));
        const Solved mg = solveWith(brisel::PressureSolver::multigrid, n, Layout::slope, 1);
        const Solved ic0 = solveWith(brisel::PressureSolver::ic0, n, Layout::slope, 1);
        if (n == 32) first = mg.iterations;
        EXPECT_LE(mg.iterations, 10);
        EXPECT_LE(mg.iterations, first + 3);
        // Where the incomplete factor needs many more, the cycle pays.
        if (n >= 128) {
            EXPECT_LT(2 * mg.iterations, ic0.iterations);
        }
    }
}

TEST(Multigrid, SameBitsOnAnyNumberOfThreads) {
    setThreads(1);
    const Solved one = solveWith(brisel::PressureSolver::multigrid, 256, Layout::column, 1);
    setThreads(4);
    const Solved four = solveWith(brisel::PressureSolver::multigrid, 256, Layout::column, 1);
    setThreads(1);
    EXPECT_EQ(one.iterations, four.iterations);
    EXPECT_TRUE(one.p == four.p);
}

TEST(Multigrid, AWorldSolvedBeforeSolvesAsANewOne) {
    // The solve keeps its levels between calls and clears only where the
    // last system was: liquid that moves away, or a grid of another size,
    // must leave nothing behind.
    struct Step {
        const char* name;
        int n;
        Layout layout;
    };
    const Step steps[] = {
        {"slope 96 (the first solve)", 96, Layout::slope},
        {"column 96 after the slope", 96, Layout::column},
        {"slope 96 after the column", 96, Layout::slope},
        {"column 80 after grid 96", 80, Layout::column},
        {"slope 96 after grid 80", 96, Layout::slope},
    };
    brisel::World reused(96);
    reused.pressure_solver = brisel::PressureSolver::multigrid;
    reused.subcell = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (reused.grid.n != step.n) {
            reused.resize(step.n);
            reused.pressure_solver = brisel::PressureSolver::multigrid;
        }
        layOut(reused, step.layout);
        const float residual = solver::solve(reused, reused.A, reused.L, reused.p, reused.d, step.n);
        const Solved fresh = solveWith(brisel::PressureSolver::multigrid, step.n, step.layout, 1);
        EXPECT_EQ(reused.cg_iterations, fresh.iterations);
        EXPECT_EQ(residual, fresh.residual);
        int differ = 0;
        for (int i = 0; i < step.n; ++i)
            for (int j = 0; j < step.n; ++j) differ += reused.p[i][j] != fresh.p[static_cast<std::size_t>(i) * step.n + j];
        EXPECT_EQ(differ, 0);
    }
}

TEST(Multigrid, FineWorldsSolveWithItByDefault) {
    // The scene's grid keeps the solve of the reference results.
    brisel::World w(40);
    EXPECT_EQ(w.pressure_solver, brisel::PressureSolver::ic0);
    w.resize(65);
    EXPECT_EQ(w.pressure_solver, brisel::PressureSolver::multigrid);
    w.resize(64);
    EXPECT_EQ(w.pressure_solver, brisel::PressureSolver::ic0);
    EXPECT_EQ(brisel::World(256).pressure_solver, brisel::PressureSolver::multigrid);
}

TEST(Multigrid, NoLiquidOrNoDivergenceGivesZeroPressure) {
    brisel::World w(32);
    w.pressure_solver = brisel::PressureSolver::multigrid;
    layOut(w, Layout::column);
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) {
            w.d[i][j] = 0.0f;
            w.p[i][j] = 7.0f;  // stale values are cleared
        }
    EXPECT_EQ(solver::solve(w, w.A, w.L, w.p, w.d, 32), 0.0f);
    EXPECT_EQ(w.cg_iterations, 0);
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) {
            w.A[i][j] = AIR;
            EXPECT_EQ(w.p[i][j], 0.0f);
        }
    EXPECT_EQ(solver::solve(w, w.A, w.L, w.p, w.d, 32), 0.0f);
}
