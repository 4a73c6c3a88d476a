// Cost of exporting one step of the dam break, 100 steps in, at grid 40 and
// 256: gathering the state, encoding the files and writing them into the
// system's temporary folder, by the exporter the programs use. Each export
// writes new files as a run does (steps 1 to 100 in turn, so the collection
// lists up to 100 steps, as a run of 1000 steps exported every tenth step);
// the folder is emptied, untimed, before the numbers come round again, since
// a file system may flush a file that is written over at once (ext4 does).
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "io/export.h"
#include "sim/flip2d.h"
#include "sim/world.h"

namespace {

namespace fs = std::filesystem;

void BM_Export(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto format = static_cast<brisel::io::Format>(state.range(1));
#ifdef _OPENMP
    omp_set_num_threads(1);
#endif
    brisel::World world(n);
    flip2d::init(world);
    for (int k = 0; k < 100; ++k) flip2d::display(world);
    const fs::path folder =
        fs::temp_directory_path() / ("brisel-bench-export-" + std::to_string(n) + "-" + brisel::io::formatName(format));
    std::string error;
    if (!brisel::io::prepareFolder(folder.string(), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::error_code ignored;
    auto exporter = std::make_unique<brisel::io::Exporter>(folder.string(), format);
    long long step = 0;
    for (auto _ : state) {
        if (step == 100) {
            state.PauseTiming();
            for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path(), ignored);
            exporter = std::make_unique<brisel::io::Exporter>(folder.string(), format);
            step = 0;
            state.ResumeTiming();
        }
        if (!exporter->write(world, ++step, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    double bytes = 0;
    for (const std::string& name : exporter->written()) bytes += static_cast<double>(fs::file_size(folder / name));
    state.counters["particles"] = static_cast<double>(world.particles.size());
    state.counters["MB"] = bytes / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * static_cast<int64_t>(state.iterations()));
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_Export)
    ->ArgNames({"grid", "format"})
    ->Args({40, static_cast<int>(brisel::io::Format::vtk)})
    ->Args({256, static_cast<int>(brisel::io::Format::vtk)})
    ->Args({40, static_cast<int>(brisel::io::Format::ply)})
    ->Args({256, static_cast<int>(brisel::io::Format::ply)})
    ->Args({40, static_cast<int>(brisel::io::Format::csv)})
    ->Args({256, static_cast<int>(brisel::io::Format::csv)})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
