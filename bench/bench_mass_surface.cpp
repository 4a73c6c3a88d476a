// Cost of building the mass surface from the particles of one step, on the
// states the drawing sees: the dam-break block as set up, the dam break
// splashing (300 steps in) and a throw from the settled pool. Figures are per
// build; the step builds it once when the mass surface is selected.
#include <benchmark/benchmark.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/constants.h"
#include "core/flip2d.h"
#include "core/state.h"
#include "pressure/mass_surface.h"

namespace {

// range(0): 0 the block as set up, 1 the splashing dam break, 2 a throw.
void sceneFor(int which) {
    flip2d::init();
    const int settle = which == 0 ? 0 : which == 1 ? 300 : 3000;
    for (int k = 0; k < settle; ++k) flip2d::display();
    if (which == 2) {
        // A push up and to the right out of the pool's left half, followed
        // while its sheets are in the air.
        flip2d::motion(0.2f, 0.06f, 0.05f, 0.15f);
        for (int k = 0; k < 40; ++k) flip2d::display();
    }
}

void BM_MassSurface(benchmark::State& state) {
#ifdef _OPENMP
    omp_set_num_threads(static_cast<int>(state.range(1)));
#endif
    sceneFor(static_cast<int>(state.range(0)));
    mass_surface::Surface surface;
    for (auto _ : state) {
        mass_surface::build(surface, particles, brisel::N);
        benchmark::DoNotOptimize(surface.area);
    }
    state.counters["pieces"] = surface.pieces;
    state.counters["bridges"] = surface.bridges;
    state.counters["pockets"] = surface.pockets_filled;
    double mass = 0.0;
    for (const _particle* q : particles)
        if (q->type == FLUID) mass += q->mass;
    state.counters["area_ratio"] = surface.area / (mass * brisel::half_cell * brisel::half_cell);
}
BENCHMARK(BM_MassSurface)
    ->ArgNames({"state", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
