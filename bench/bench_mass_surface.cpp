// Cost of building the mass surface, per step, over the frames the drawing
// sees: the liquid particles at the drawing point of every step of the dam
// break (its first 600 steps) and of a throw from the settled pool (the 300
// steps after a push up and to the right, 3000 steps in). The frames are
// recorded once and built in turn, as the step builds one per frame.
#include <vector>

#include <benchmark/benchmark.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "sim/constants.h"
#include "sim/flip2d.h"
#include "legacy/state.h"
#include "sim/world.h"
#include "surface/mass_surface.h"
#include "legacy/default_world.h"

namespace {

using Frames = std::vector<std::vector<mass_surface::_drop>>;

Frames* recording = nullptr;

void recordFrame() {
    std::vector<mass_surface::_drop> frame;
    for (const _particle* q : particles)
        if (q->type == FLUID) frame.push_back({q->pos[0], q->pos[1], q->mass});
    recording->push_back(std::move(frame));
}

// which: 0 the dam break, 1 the throw.
const Frames& frames(int which) {
    static Frames recorded[2];
    Frames& out = recorded[which];
    if (!out.empty()) return out;
    // A fresh simulation for each recording, so that a recording is the
    // same whichever benchmarks ran before it.
    brisel::renewDefaultWorld();
    flip2d::init();
    if (which == 1) {
        for (int k = 0; k < 3000; ++k) flip2d::display();
        flip2d::motion(0.2f, 0.08f, 0.05f, 0.15f);
    }
    recording = &out;
    flip2d::setDrawHook(recordFrame);
    for (int k = 0; k < (which == 0 ? 600 : 300); ++k) flip2d::display();
    flip2d::setDrawHook(nullptr);
    recording = nullptr;
    return out;
}

void BM_MassSurface(benchmark::State& state) {
    // Recorded on one thread, so that the frames are the same whichever
    // benchmark records them.
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
    const Frames& all = frames(static_cast<int>(state.range(0)));
#ifdef _OPENMP
    omp_set_num_threads(static_cast<int>(state.range(1)));
#endif
    mass_surface::Surface surface;
    std::size_t next = 0;
    double pieces = 0.0, bridges = 0.0;
    for (auto _ : state) {
        mass_surface::build(surface, all[next], brisel::N);
        benchmark::DoNotOptimize(surface.area);
        pieces += surface.pieces;
        bridges += surface.bridges;
        next = (next + 1) % all.size();
    }
    const double builds = static_cast<double>(state.iterations());
    state.counters["pieces"] = pieces / builds;
    state.counters["bridges"] = bridges / builds;
}
BENCHMARK(BM_MassSurface)
    ->ArgNames({"throw", "threads"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    // Whole rounds of both recordings (600 and 300 frames), so that every
    // run times the same mix of frames and reports the same counters.
    ->Iterations(1800)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
