// Cost of the frame step on the default scene and of each of its stages.
// Run with --benchmark_filter to pick; figures are per step (or per stage
// call) in the steady state of the named phase.
//
// BM_Grid/grid:G/threads:T is the table of sizes and threads: the full step
// of a world of G cells per side, each stage of it, and the cost per
// liquid-particle step, on a settled and splashing state. After the run a
// summary line compares these figures with the speed aims (with
// --benchmark_repetitions, the medians of each case's runs).
// BM_SimRate/grid:G/threads:T is how fast the dam break runs at each grid's
// default settings: simulated seconds per wall second, printed as a table
// after the run. `--quick` (for a smoke run) takes far fewer steps; its
// figures mean little.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "sim/constants.h"
#include "sim/flip2d.h"
#include "legacy/state.h"
#include "sim/world.h"
#include "parallel/wait_policy.h"
#include "transfer/advection.h"
#include "transfer/boundary.h"
#include "transfer/mapper.h"
#include "bins/sorter.h"
#include "surface/implicit.h"
#include "pressure/solver.h"
#include "sheet/corrector.h"
#include "sheet/density.h"
#include "sheet/obb.h"
#include "sheet/sheet.h"
#include "legacy/default_world.h"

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

// The frame step's own stages timed inside a real run (not a stage repeated
// on a frozen scene): the step reports the end of each stage to an
// observer, which adds the time since the previous report to that stage.
namespace stages {

std::vector<std::pair<const char*, double>> seconds;  // in the step's order
std::chrono::steady_clock::time_point last;

void observe(const char* stage) {
    const auto now = std::chrono::steady_clock::now();
    if (stage != nullptr) {
        auto found = std::find_if(seconds.begin(), seconds.end(),
                                  [stage](const auto& entry) { return std::strcmp(entry.first, stage) == 0; });
        if (found == seconds.end()) found = seconds.insert(seconds.end(), {stage, 0.0});
        found->second += std::chrono::duration<double>(now - last).count();
    }
    last = now;
}

}  // namespace stages

// The first 2000 steps of the default scene; counters are microseconds per
// step spent in each stage (mean over the steps).
void BM_StepStages(benchmark::State& state) {
    setThreads(static_cast<int>(state.range(0)));
    stages::seconds.clear();
    long steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::srand(1);
        flip2d::init();
        state.ResumeTiming();
        flip2d::setStageHook(stages::observe);
        for (int k = 0; k < 2000; ++k) flip2d::display();
        flip2d::setStageHook(nullptr);
        steps += 2000;
    }
    for (const auto& [name, total] : stages::seconds)
        state.counters[name] = 1e6 * total / static_cast<double>(steps);
}
BENCHMARK(BM_StepStages)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace


namespace table {

bool quick = false;

// One world per grid size, brought into a splashing state once (a push
// sideways into the liquid and one upwards, then time to spread) and then
// stepped on by every thread count in turn: the state stays of one kind
// while the table is filled in.
brisel::World& warmWorld(int n) {
    static std::map<int, std::unique_ptr<brisel::World>> worlds;
    std::unique_ptr<brisel::World>& slot = worlds[n];
    if (!slot) {
        slot = std::make_unique<brisel::World>(n);
        brisel::World& w = *slot;
        if (const char* solver = std::getenv("BRISEL_BENCH_PRESSURE"))
            w.pressure_solver = std::string(solver) == "multigrid" ? brisel::PressureSolver::multigrid
                                                                    : brisel::PressureSolver::ic0;
        flip2d::init(w);
        // One thread: the same state whatever the machine and its load.
        setThreads(1);
        const int warm = quick ? 20 : 300;
        for (int k = 0; k < warm; ++k) {
            if (k == warm / 3) flip2d::motion(w, 0.15f, 0.15f, 0.05f, 0.02f);
            if (k == warm / 2) flip2d::motion(w, 0.2f, 0.1f, 0.02f, 0.06f);
            flip2d::display(w);
        }
    }
    return *slot;
}

int liquidCount(const brisel::World& w) {
    int count = 0;
    for (const _particle* q : w.particles) count += q->type == FLUID;
    return count;
}

struct StageClock {
    std::vector<std::pair<const char*, double>> seconds;
    std::chrono::steady_clock::time_point last;
};

void observe(const char* stage, void* context) {
    StageClock& clock = *static_cast<StageClock*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (stage != nullptr) {
        auto found = std::find_if(clock.seconds.begin(), clock.seconds.end(),
                                  [stage](const auto& entry) { return std::strcmp(entry.first, stage) == 0; });
        if (found == clock.seconds.end()) found = clock.seconds.insert(clock.seconds.end(), {stage, 0.0});
        found->second += std::chrono::duration<double>(now - clock.last).count();
    }
    clock.last = now;
}

// Mean step in microseconds and per liquid-particle step in nanoseconds, by
// (grid, threads), one per run of the case (--benchmark_repetitions);
// threads 0 = all.
struct Figure {
    double step_us = 0;
    double particle_ns = 0;
};
std::map<std::pair<int, int>, std::vector<Figure>> figures;

// The median of one figure over a case's runs (of an even count, the mean
// of the middle two): a run that a busy stretch of the machine slowed, or
// one that caught a quiet moment, moves it little.
double median(const std::vector<Figure>& runs, double Figure::*figure) {
    std::vector<double> values;
    for (const Figure& f : runs) values.push_back(f.*figure);
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

int stepsFor(int n) {
    if (quick) return 2;
    return n <= 40 ? 1000 : n <= 80 ? 250 : n <= 128 ? 80 : 25;
}

void BM_Grid(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    brisel::World& w = warmWorld(n);
    setThreads(threads);
    for (int k = 0; k < 3; ++k) flip2d::display(w);  // the team and the caches settle
    StageClock clock;
    w.stage_hook = observe;
    w.stage_context = &clock;
    w.stage_hook_watches_only = true;  // the team's step as it runs without a clock
    double liquid = 0;
    // The whole call, not the sum of the stages: the step also takes its
    // team of threads before the first stage and lets it go after the last.
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        flip2d::display(w);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        liquid += liquidCount(w);
    }
    w.stage_hook = nullptr;
    w.stage_context = nullptr;
    w.stage_hook_watches_only = false;
    const double steps = static_cast<double>(state.iterations());
    for (const auto& [name, seconds] : clock.seconds) state.counters[name] = 1e6 * seconds / steps;
    Figure f;
    f.step_us = 1e6 * total / steps;
    f.particle_ns = 1e9 * total / liquid;
    figures[{n, threads}].push_back(f);
    state.counters["step_us"] = f.step_us;
    state.counters["ns_per_particle"] = f.particle_ns;
    state.counters["liquid"] = liquid / steps;
    state.counters["cg_iterations"] = w.cg_iterations;
}

// Simulated seconds per wall second: the dam break with the default
// settings of each grid, from its start, through the public frame step (one
// call advances the world by brisel::dt however the step splits it), on a
// fresh world per run. The same simulated stretch at every grid: the first
// 1.2 s (200 steps), so the grids compare over the same motion.
std::map<std::pair<int, int>, std::vector<double>> sim_rates;

int rateSteps() { return quick ? 2 : 200; }

void BM_SimRate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    setThreads(threads);
    double wall = 0, simulated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        brisel::World w(n);
        flip2d::init(w);
        state.ResumeTiming();
        const long long first = w.steps;
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < rateSteps(); ++k) flip2d::display(w);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        simulated += static_cast<double>(w.steps - first) * brisel::dt;
    }
    const double rate = simulated / wall;
    sim_rates[{n, threads}].push_back(rate);
    state.counters["sim_s_per_s"] = rate;
    state.counters["step_ms"] = 1e3 * wall / (simulated / brisel::dt);
}

void registerTable() {
    for (int n : {40, 64, 128, 256})
        for (int threads : {1, 2, 4, 8})
            benchmark::RegisterBenchmark("BM_SimRate", BM_SimRate)
                ->ArgNames({"grid", "threads"})
                ->Args({n, threads})
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    for (int n : {40, 80, 128, 256})
        for (int threads : {1, 2, 4, 8, 0})
            benchmark::RegisterBenchmark("BM_Grid", BM_Grid)
                ->ArgNames({"grid", "threads"})
                ->Args({n, threads})
                ->Iterations(stepsFor(n))
                ->Unit(benchmark::kMillisecond);
}

// Within this share, a step is not slower than another: two runs of the same
// one-thread step (the scene's grid keeps all its loops on one thread, so
// "all threads" runs that step too) differ by about this much on a quiet
// machine.
constexpr double same_within = 0.02;

// One line: each aim, its figure (the median over the case's runs) and
// whether it is met; aims whose figures were not measured (filtered out)
// are left out.
void printSummary() {
    auto have = [](int n, int t) { return figures.count({n, t}) != 0; };
    auto step = [](int n, int t) { return median(figures.at({n, t}), &Figure::step_us); };
    auto particle = [](int n, int t) { return median(figures.at({n, t}), &Figure::particle_ns); };
    std::string line = "aims:";
    char part[160];
    auto add = [&](bool met, const char* format, auto... figures_of_aim) {
        std::snprintf(part, sizeof part, format, figures_of_aim...);
        line += part;
        line += met ? " ok;" : " MISSED;";
    };
    if (have(40, 1)) add(step(40, 1) <= 450, " grid 40 1 thread %.0f us (<= %.0f)", step(40, 1), 450.0);
    for (auto [n, aim] : {std::pair<int, double>{128, 3.5}, {256, 5.0}})
        if (have(n, 1) && have(n, 8)) {
            const double speedup = step(n, 1) / step(n, 8);
            std::snprintf(part, sizeof part, " grid %d", n);
            line += part;
            add(speedup >= aim, " 8 vs 1 threads %.2fx (>= %.1fx)", speedup, aim);
        }
    if (have(40, 1) && have(40, 0))
        add(step(40, 0) <= step(40, 1) * (1 + same_within), " grid 40 all threads %.0f us vs 1 thread %.0f us (%.0f %% allowed)",
            step(40, 0), step(40, 1), 100 * same_within);
    if (have(40, 1) && have(256, 1)) {
        const double ratio = particle(256, 1) / particle(40, 1);
        add(ratio <= 1.5, " per particle-step grid 256 vs 40 %.2fx (<= %.1fx)", ratio, 1.5);
    }
    if (line == "aims:") return;
    line.pop_back();
    std::size_t fewest = SIZE_MAX;
    for (const auto& entry : figures) fewest = std::min(fewest, entry.second.size());
    if (fewest > 1) {
        std::snprintf(part, sizeof part, " (medians of %zu runs or more)", fewest);
        line += part;
    }
    std::printf("%s\n", line.c_str());
}

// The table of simulated seconds per wall second (medians of each case's
// runs), a row per grid, a column per thread count; cases not run are left
// out.
void printRates() {
    if (sim_rates.empty()) return;
    std::vector<int> grids, thread_counts;
    for (const auto& entry : sim_rates) {
        if (std::find(grids.begin(), grids.end(), entry.first.first) == grids.end()) grids.push_back(entry.first.first);
        if (std::find(thread_counts.begin(), thread_counts.end(), entry.first.second) == thread_counts.end())
            thread_counts.push_back(entry.first.second);
    }
    std::sort(thread_counts.begin(), thread_counts.end());
    std::printf("simulated seconds per wall second (dam break, default settings, first %g s):\n",
                rateSteps() * static_cast<double>(brisel::dt));
    std::printf("grid");
    for (int t : thread_counts) std::printf("  %d thread%s", t, t == 1 ? " " : "s");
    std::printf("\n");
    for (int n : grids) {
        std::printf("%4d", n);
        for (int t : thread_counts) {
            const auto found = sim_rates.find({n, t});
            if (found == sim_rates.end()) {
                std::printf("  %9s", "-");
                continue;
            }
            std::vector<double> runs = found->second;
            std::sort(runs.begin(), runs.end());
            const std::size_t half = runs.size() / 2;
            const double mid = runs.size() % 2 == 1 ? runs[half] : (runs[half - 1] + runs[half]) / 2;
            std::printf("  %9.3f", mid);
        }
        std::printf("\n");
    }
}

}  // namespace table

// The program's own waiting behaviour, so that the figures are the ones a
// user sees.
int main(int argc, char** argv) {
    brisel::preferPassiveWait(argv);
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (k > 0 && std::strcmp(argv[k], "--quick") == 0)
            table::quick = true;
        else
            args.push_back(argv[k]);
    }
    int count = static_cast<int>(args.size());
    table::registerTable();
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    table::printSummary();
    table::printRates();
    return 0;
}
