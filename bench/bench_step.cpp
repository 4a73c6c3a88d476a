// Cost of the frame step on the default scene and of each of its stages.
// Run with --benchmark_filter to pick; figures are per step (or per stage
// call) in the steady state of the named phase.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/constants.h"
#include "core/flip2d.h"
#include "core/state.h"
#include "grid/advection.h"
#include "grid/boundary.h"
#include "grid/mapper.h"
#include "grid/sorter.h"
#include "pressure/implicit.h"
#include "pressure/solver.h"
#include "sheet/corrector.h"
#include "sheet/density.h"
#include "sheet/obb.h"
#include "sheet/sheet.h"

namespace {

void setThreads(int threads) {
#ifdef _OPENMP
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
#else
    (void)threads;
#endif
}

int allThreads() {
#ifdef _OPENMP
    return omp_get_num_procs();
#else
    return 1;
#endif
}

// A fresh scene advanced by `steps` frame steps.
void sceneAfter(int steps) {
    flip2d::init();
    for (int k = 0; k < steps; ++k) flip2d::display();
}

// The frame step from the start of the dam break (range(0) = threads,
// range(1) = steps already taken when timing starts). The scene is rebuilt
// every 2000 timed steps so the phase stays the one named.
void BM_FrameStep(benchmark::State& state) {
    setThreads(static_cast<int>(state.range(0)));
    const int start = static_cast<int>(state.range(1));
    sceneAfter(start);
    int taken = 0;
    for (auto _ : state) {
        if (taken == 2000) {
            state.PauseTiming();
            sceneAfter(start);
            taken = 0;
            state.ResumeTiming();
        }
        flip2d::display();
        ++taken;
    }
    state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
// threads 0 = all the machine's processors.
BENCHMARK(BM_FrameStep)
    ->ArgNames({"threads", "from_step"})
    ->ArgsProduct({{1, 2, 4, 8, 0}, {0, 300}})
    ->Iterations(2000)
    ->Unit(benchmark::kMillisecond);

// Stages on the splashing scene (300 steps in). Each is run as the step
// runs it; stages that move or create particles keep doing so, which is
// how they behave in the step too.
template <class Stage>
void runStage(benchmark::State& state, Stage&& stage) {
    setThreads(static_cast<int>(state.range(0)));
    sceneAfter(300);
    sort->sort(particles, 0);
    compute_average_position_density();
    sort->markWater(A, brisel::liquid_param);
    sheet::buildOBB(A, sort, particles);
    for (auto _ : state) stage();
}

void stageArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(allThreads())->Unit(benchmark::kMicrosecond);
}

void BM_Stage_Sort(benchmark::State& s) { runStage(s, [] { sort->sort(particles, 0); }); }
void BM_Stage_Density(benchmark::State& s) { runStage(s, [] { compute_average_position_density(); }); }
void BM_Stage_MarkWater(benchmark::State& s) { runStage(s, [] { sort->markWater(A, brisel::liquid_param); }); }
void BM_Stage_Shapes(benchmark::State& s) { runStage(s, [] { sheet::buildOBB(A, sort, particles); }); }
void BM_Stage_Seeding(benchmark::State& s) {
    runStage(s, [] { sheet::keepThinSheet(A, sort, particles, 0.2f, 0.5f, 0.025f); });
}
void BM_Stage_Collapse(benchmark::State& s) {
    runStage(s, [] { sheet::collapseThinSheet(A, sort, particles, 0.2f, 0.5f); });
}
void BM_Stage_ParticlesToGrid(benchmark::State& s) {
    runStage(s, [] { mapper::mapP2G(sort, particles, u, brisel::N); });
}
void BM_Stage_Boundary(benchmark::State& s) {
    runStage(s, [] {
        enforce_boundary();
        extrapolate_velocity();
    });
}
void BM_Stage_PressureSolve(benchmark::State& s) {
    // The system of the step: flags and liquid values from the same bins,
    // the divergence of the transferred velocities. The right-hand side is
    // negated in place; restore it outside the timing.
    setThreads(static_cast<int>(s.range(0)));
    sceneAfter(300);
    sort->sort(particles, 0);
    mapper::mapP2G(sort, particles, u, brisel::N);
    sort->markWater(A, brisel::liquid_param);
    enforce_boundary();
    std::vector<float> saved;
    for (int i = 0; i < brisel::N; ++i)
        for (int j = 0; j < brisel::N; ++j) {
            L[i][j] = sort->levelset(i, j, brisel::liquid_param);
            saved.push_back(A[i][j] == FLUID ? ((u[0][i + 1][j] - u[0][i][j]) + (u[1][i][j + 1] - u[1][i][j])) / brisel::dx
                                             : 0.0f);
        }
    solver::setSubcell(1);
    for (auto _ : s) {
        s.PauseTiming();
        for (int i = 0; i < brisel::N; ++i)
            for (int j = 0; j < brisel::N; ++j) d[i][j] = saved[i * brisel::N + j];
        s.ResumeTiming();
        solver::solve(A, L, p, d, brisel::N);
    }
    s.counters["cg_iterations"] = solver::lastIterations();
}
void BM_Stage_GridToParticles(benchmark::State& s) {
    runStage(s, [] { mapper::mapG2P(particles, u, brisel::N); });
}
void BM_Stage_SurfaceFunction(benchmark::State& s) {
    runStage(s, [] {
        sort->sort(particles, 1);
        implicit::sampleCellCentres(sort, SL, brisel::liquid_param);
        sort->sort(particles, 0);
    });
}
void BM_Stage_Advection(benchmark::State& s) { runStage(s, [] { advect_particle(); }); }
void BM_Stage_Correction(benchmark::State& s) {
    runStage(s, [] { corrector::correct(sort, particles, brisel::dt, brisel::half_cell); });
}

BENCHMARK(BM_Stage_Sort)->Apply(stageArgs);
BENCHMARK(BM_Stage_Density)->Apply(stageArgs);
BENCHMARK(BM_Stage_MarkWater)->Apply(stageArgs);
BENCHMARK(BM_Stage_Shapes)->Apply(stageArgs);
BENCHMARK(BM_Stage_Seeding)->Apply(stageArgs);
BENCHMARK(BM_Stage_Collapse)->Apply(stageArgs);
BENCHMARK(BM_Stage_ParticlesToGrid)->Apply(stageArgs);
BENCHMARK(BM_Stage_Boundary)->Apply(stageArgs);
BENCHMARK(BM_Stage_PressureSolve)->Apply(stageArgs);
BENCHMARK(BM_Stage_GridToParticles)->Apply(stageArgs);
BENCHMARK(BM_Stage_SurfaceFunction)->Apply(stageArgs);
BENCHMARK(BM_Stage_Advection)->Apply(stageArgs);
BENCHMARK(BM_Stage_Correction)->Apply(stageArgs);

// The frame step run stage by stage with a clock around each stage, so the
// share of every stage in a real step (not in a stage repeated on a frozen
// scene) is visible. It mirrors flip2d::display() line by line, including
// the driver's own arithmetic; the benchmark first checks that it leaves
// exactly the state display() leaves and refuses to run otherwise.
namespace staged {

using brisel::N;

enum Stage {
    Sort, Density, MarkWater, Shapes, Seeding, Collapse, Forces, Rebin, ParticlesToGrid, MarkWater2,
    SaveVelocity, Boundary, Divergence, LiquidValues, PressureSolve, Gradient, BoundaryExtrapolate,
    VelocityChange, FlipPic, SortAverage, SurfaceFunction, Advection, Correction, stage_count
};
const char* const names[stage_count] = {
    "sort", "density", "markWater", "shapes", "seeding", "collapse", "forces", "rebin", "p2g", "markWater2",
    "saveVelocity", "boundary", "divergence", "levelset", "solve", "gradient", "boundary+extrapolate",
    "velocityChange", "flipPic", "sortAvg", "surface", "advection", "correction"};

double seconds[stage_count];

template <class Work>
void timed(Stage stage, Work&& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    seconds[stage] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class Face>
void forEachFace(Face&& face) {
    for (int i = 0; i <= N; ++i)
        for (int j = 0; j < N; ++j) face(0, i, j);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j <= N; ++j) face(1, i, j);
}

template <class Cell>
void forEachCell(Cell&& cell) {
    for (int j = 0; j < N; ++j)
        for (int i = 0; i < N; ++i) cell(i, j);
}

float pressureJump(int i1, int j1, int i0, int j0) {
    float p1 = p[i1][j1], p0 = p[i0][j0];
    const float L1 = L[i1][j1], L0 = L[i0][j0];
    if (L1 * L0 < 0) {
        if (L1 >= 0) p1 = static_cast<float>(static_cast<double>(L1) / L0 * p0);
        if (L0 >= 0) p0 = static_cast<float>(static_cast<double>(L0) / L1 * p1);
    }
    return p1 - p0;
}

void step() {
    const float x = brisel::liquid_param;
    timed(Sort, [] { sort->sort(particles, 0); });
    timed(Density, [] { compute_average_position_density(); });
    timed(MarkWater, [&] { sort->markWater(A, x); });
    timed(Shapes, [] { sheet::buildOBB(A, sort, particles); });
    timed(Seeding, [] {
        if (splitting) sheet::keepThinSheet(A, sort, particles, 0.2f, 0.5f, 0.025f);
    });
    timed(Collapse, [] { sheet::collapseThinSheet(A, sort, particles, 0.2f, 0.5f); });
    timed(Forces, [] {
        for (_particle* q : particles) q->force[1] = static_cast<float>(q->force[1] - brisel::gravity_step);
        for (_particle* q : particles) {
            if (q->type == FLUID) {
                q->vel[0] += q->force[0];
                q->vel[1] += q->force[1];
                q->force[0] = q->force[1] = 0.0f;
            } else {
                q->vel[0] = q->vel[1] = 0.0f;
            }
        }
    });
    timed(Rebin, [] { sort->sort(particles, 0); });
    timed(ParticlesToGrid, [] { mapper::mapP2G(sort, particles, u, N); });
    timed(MarkWater2, [&] { sort->markWater(A, x); });
    timed(SaveVelocity, [] { forEachFace([](int a, int i, int j) { u_save[a][i][j] = u[a][i][j]; }); });
    timed(Boundary, [] { enforce_boundary(); });
    timed(Divergence, [] {
        forEachCell([](int i, int j) {
            d[i][j] = A[i][j] == FLUID
                          ? ((u[0][i + 1][j] - u[0][i][j]) + (u[1][i][j + 1] - u[1][i][j])) / brisel::dx
                          : 0.0f;
        });
        forEachCell([](int i, int j) { p[i][j] = 0.0f; });
    });
    timed(LiquidValues, [] { forEachCell([](int i, int j) { L[i][j] = sort->levelset(i, j, brisel::liquid_param); }); });
    timed(PressureSolve, [] {
        solver::setSubcell(1);
        solver::solve(A, L, p, d, N);
    });
    timed(Gradient, [] {
        for (int i = 1; i < N; ++i)
            for (int j = 0; j < N; ++j) u[0][i][j] -= pressureJump(i, j, i - 1, j) / brisel::dx;
        for (int i = 0; i < N; ++i)
            for (int j = 1; j < N; ++j) u[1][i][j] -= pressureJump(i, j, i, j - 1) / brisel::dx;
    });
    timed(BoundaryExtrapolate, [] {
        enforce_boundary();
        extrapolate_velocity();
    });
    timed(VelocityChange,
          [] { forEachFace([](int a, int i, int j) { u_save[a][i][j] = u[a][i][j] - u_save[a][i][j]; }); });
    timed(FlipPic, [] {
        for (_particle* q : particles) {
            q->flip_vel[0] = q->vel[0];
            q->flip_vel[1] = q->vel[1];
        }
        mapper::mapG2P(particles, u_save, N);
        for (_particle* q : particles) {
            q->flip_vel[0] += q->vel[0];
            q->flip_vel[1] += q->vel[1];
        }
        mapper::mapG2P(particles, u, N);
        const double pic_share = 1.0 - brisel::flip_share;
        for (_particle* q : particles)
            for (int k = 0; k < 2; ++k)
                q->vel[k] = static_cast<float>(pic_share * q->vel[k] + brisel::flip_share * q->flip_vel[k]);
    });
    timed(SortAverage, [] { sort->sort(particles, 1); });
    timed(SurfaceFunction, [] { implicit::sampleCellCentres(sort, SL, brisel::liquid_param); });
    timed(Advection, [] { advect_particle(); });
    timed(Correction, [] {
        if (correction) corrector::correct(sort, particles, brisel::dt, brisel::half_cell);
    });
}

// Positions, velocities and masses of every particle, and the surface.
std::vector<float> snapshot() {
    std::vector<float> out;
    for (const _particle* q : particles) out.insert(out.end(), {q->pos[0], q->pos[1], q->vel[0], q->vel[1], q->mass});
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) out.push_back(SL[i][j]);
    return out;
}

// Whether the staged step reproduces display() over `steps` steps from the
// start, both from the rand() state of a fresh process.
bool mirrorsDisplay(int steps) {
    std::srand(1);
    flip2d::init();
    for (int k = 0; k < steps; ++k) flip2d::display();
    const std::vector<float> expected = snapshot();
    std::srand(1);
    flip2d::init();
    for (int k = 0; k < steps; ++k) step();
    const std::vector<float> got = snapshot();
    return expected.size() == got.size() &&
           std::memcmp(expected.data(), got.data(), expected.size() * sizeof(float)) == 0;
}

}  // namespace staged

// The first 2000 steps of the default scene, each stage timed on its own;
// counters are microseconds per step (mean over the steps).
void BM_StepStages(benchmark::State& state) {
    // The check on one thread: with more, rand() calls from parallel loops
    // come in a different order every run.
    setThreads(1);
    if (!staged::mirrorsDisplay(300)) {
        state.SkipWithError("the staged step no longer mirrors flip2d::display()");
        return;
    }
    setThreads(static_cast<int>(state.range(0)));
    std::fill(std::begin(staged::seconds), std::end(staged::seconds), 0.0);
    long steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::srand(1);
        flip2d::init();
        state.ResumeTiming();
        for (int k = 0; k < 2000; ++k) staged::step();
        steps += 2000;
    }
    for (int k = 0; k < staged::stage_count; ++k)
        state.counters[staged::names[k]] = 1e6 * staged::seconds[k] / static_cast<double>(steps);
}
BENCHMARK(BM_StepStages)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
