// Cost of setting a scene up from its file's text, as the programs do
// before their first step: reading and checking the description on its grid
// (which lays the liquid out once), then building the world's particles
// from it (which lays it out again). The scenes are generated, as large as
// a scene file may be (just under 1 MiB):
//   kind 0: 18,721 small discs of liquid spread over the tank;
//   kind 1: about 11,000 boxes of liquid, each over most of the tank, so
//           that every lattice point lies in thousands of them and the last
//           one listed gives its velocity.
// range(1) is the grid. Figures are per set-up, on one thread.
#include <cstdio>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "sim/world.h"

namespace {

// Largest text a scene file may have.
constexpr std::size_t max_scene_bytes = 1 << 20;

// A fixed stream of numbers in [0, 1), so that every run sets up the same
// scene.
struct Stream {
    unsigned long long state = 12345;
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

std::string largeScene(int kind) {
    Stream random;
    std::string text = "{\"name\": \"large\", \"liquid\": [";
    const std::size_t regions = kind == 0 ? 18721 : 11000;
    char region[160];
    for (std::size_t k = 0; k < regions; ++k) {
        if (kind == 0) {
            // Radius 0.01 holds a lattice point wherever the disc lies at
            // every grid from 40 cells up (the farthest a point can be from
            // the lattice is 0.0125 / sqrt(2)).
            std::snprintf(region, sizeof region, "{\"shape\":\"disc\",\"centre\":[%.4f,%.4f],\"radius\":0.01}",
                          0.1 + 0.8 * random.next(), 0.1 + 0.8 * random.next());
        } else {
            const double x0 = 0.1 * random.next(), y0 = 0.1 * random.next();
            std::snprintf(region, sizeof region,
                          "{\"shape\":\"box\",\"min\":[%.4f,%.4f],\"max\":[%.4f,%.4f],\"velocity\":[%.2f,0]}", x0, y0,
                          0.9 + 0.1 * random.next(), 0.9 + 0.1 * random.next(), 2 * random.next() - 1);
        }
        text += region;
        text += k + 1 < regions ? "," : "";
    }
    text += "\n]}\n";
    if (text.size() >= max_scene_bytes) throw std::length_error("the generated scene is larger than a scene file may be");
    return text;
}

void BM_SceneSetUp(benchmark::State& state) {
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
    const int kind = static_cast<int>(state.range(0));
    const int grid = static_cast<int>(state.range(1));
    const std::string text = largeScene(kind);
    brisel::World world(grid);
    for (auto _ : state) {
        world.scene = scene::parse(text, "large.json", grid);
        flip2d::init(world);
        benchmark::DoNotOptimize(world.particles.data());
    }
    state.counters["regions"] = static_cast<double>(world.scene.liquid.size());
    state.counters["particles"] = static_cast<double>(world.particles.size());
    state.counters["kB"] = static_cast<double>(text.size()) / 1024.0;
}
BENCHMARK(BM_SceneSetUp)
    ->ArgNames({"kind", "grid"})
    ->ArgsProduct({{0, 1}, {40, 256}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
