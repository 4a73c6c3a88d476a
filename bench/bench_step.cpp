#include <benchmark/benchmark.h>

#include "grid/kernel.h"

static void BM_SharpKernel(benchmark::State& state) {
    float r2 = 0.5f;
    for (auto _ : state) benchmark::DoNotOptimize(kernel::sharp_kernel(r2, 1.4f));
}
BENCHMARK(BM_SharpKernel);

BENCHMARK_MAIN();
