#include "bins/sorter.h"

#include <algorithm>
#include <cstring>

#include "sim/alloc2d.h"
#include "parallel/parallel.h"

sorter::sorter(int n_) : cells(alloc2D<list>(n_)), n(n_) {}

namespace {

// The two hashes' bases (odd) and a 64-bit mixer (splitmix64's finisher).
constexpr std::uint64_t base_a = 0x9E3779B97F4A7C15ull, base_b = 0xC2B2AE3D27D4EB4Full;

std::uint64_t mix(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t bits(const float v[2]) {
    std::uint32_t x, y;
    std::memcpy(&x, &v[0], sizeof x);
    std::memcpy(&y, &v[1], sizeof y);
    return static_cast<std::uint64_t>(x) | static_cast<std::uint64_t>(y) << 32;
}

std::uint64_t power(std::uint64_t base, std::size_t e) {
    std::uint64_t result = 1;
    for (; e != 0; e >>= 1, base *= base)
        if (e & 1) result *= base;
    return result;
}

}  // namespace

void sorter::WallKey::add(const _particle* wall) {
    const std::uint64_t at = bits(wall->pos), facing = bits(wall->normal);
    a = a * base_a + (mix(at) ^ mix(facing + 0x632BE59BD9B4E019ull));
    b = b * base_b + (mix(at ^ 0xD6E8FEB86659FD93ull) + 3 * mix(facing ^ 0xA0761D6478BD642Full));
    ++count;
}

void sorter::WallKey::follow(const WallKey& next) {
    a = a * power(base_a, next.count) + next.a;
    b = b * power(base_b, next.count) + next.b;
    count += next.count;
}

sorter::~sorter() { free2D(cells); }

void sorter::sort(const std::vector<_particle*>& particles, int mode, bool key_walls) {
    // Large populations are binned by several threads in two passes. First
    // every thread takes one contiguous chunk of the list, cut as the
    // particle loops cut it (so it reads the records it works on elsewhere
    // in the step), and files each particle's cell under the band of
    // columns it falls in. Then every thread owns one band: it empties its
    // bins and files the entries of its band chunk by chunk, each chunk in
    // list order, so a bin gets its particles in the order of the list,
    // exactly as one thread would file them, and no thread reads the
    // particles of another band.
    const int count = static_cast<int>(particles.size());
    // As many chunks as a particle loop of light iterations has threads.
    const int chunks = brisel::parallel_threads(count, brisel::light_grain);
    const int bands = std::min(chunks, n);
    // The binned coordinate pair, chosen once for the whole list.
    float(_particle::*const binned)[2] = mode == 0 ? &_particle::pos : &_particle::avg_pos;
    mode_ = mode;
    binned_ = particles.size();
    auto coords = [binned](const _particle* q) -> const float* { return q->*binned; };
    wall_key_ = WallKey{};
    const bool keyed = mode == 0 && key_walls;
    if (bands == 1) {
        column_count_.clear();
        // The bins and the grid's size in locals: a bin that grows calls
        // the allocator, after which the compiler would read them anew.
        list** const bins = cells;
        const int size = n;
        for (int i = 0; i < size; ++i)
            for (int j = 0; j < size; ++j) bins[i][j].clear();
        WallKey walls;
        for (_particle* q : particles) {
            const float* c = coords(q);
            bins[cellIndex(size, c[0])][cellIndex(size, c[1])].push_back(q);
            if (keyed && q->type == WALL) walls.add(q);
        }
        walls.valid = keyed;
        wall_key_ = walls;
        return;
    }
    Filing& filing = filing_;
    beginFiling(filing, count);
    filing.keyed = keyed;
    brisel::parallel_for(filing.chunks, [&](int chunk) { fileChunk(filing, chunk, particles, mode); }, 1);
    binFiled(particles, filing);
}

int filing::Cut::cut(const sorter& bins, int records) {
    // As many chunks as a particle loop of light iterations has threads.
    const int list_chunks = brisel::parallel_threads(records, brisel::light_grain);
    static_cast<brisel::ListChunks&>(*this) = brisel::ListChunks(records, list_chunks);
    bands = std::min(chunks, bins.n);
    if (bands == 1) return 1;
    bins.bandStarts(bands, band_start);
    band_of_column.resize(static_cast<std::size_t>(bins.n));
    for (int b = 0; b < bands; ++b)
        for (int i = band_start[b]; i < band_start[b + 1]; ++i) band_of_column[i] = b;
    return bands;
}

int sorter::beginFiling(Filing& filing, int count) const {
    filing.keyed = true;
    if (filing.cut(*this, count) == 1) return 1;
    filing.filed.ready(filing.lanes());
    filing.chunk_walls.assign(static_cast<std::size_t>(filing.chunks), ChunkWalls{});
    return filing.chunks;
}

void sorter::fileChunk(Filing& filing, int chunk, const std::vector<_particle*>& particles, int mode) const {
    // The binned coordinate pair, chosen once for the whole chunk.
    float(_particle::*const binned)[2] = mode == 0 ? &_particle::pos : &_particle::avg_pos;
    WallKey walls;
    for (int k = filing.begin(chunk), end = filing.end(chunk); k < end; ++k) {
        const _particle* q = particles[k];
        const float* c = q->*binned;
        const int i = cellIndex(c[0]);
        fileEntry(filing.filed.of(filing, chunk, filing.band_of_column[i]), k, i, cellIndex(c[1]), q->type == FLUID);
        if (filing.keyed && q->type == WALL) walls.add(q);
    }
    filing.chunk_walls[chunk].key = walls;
}

void sorter::sortFiled(const std::vector<_particle*>& particles, Filing& filing) {
    mode_ = 0;
    binned_ = particles.size();
    wall_key_ = WallKey{};
    binFiled(particles, filing);
}

void sorter::binFiled(const std::vector<_particle*>& particles, Filing& filing) {
    const int chunks = filing.chunks, bands = filing.bands;
    column_count_.resize(static_cast<std::size_t>(n));
    if (filing.keyed) {
        for (int chunk = 0; chunk < chunks; ++chunk) wall_key_.follow(filing.chunk_walls[chunk].key);
        wall_key_.valid = true;
    }
    brisel::parallel_for(bands, [&](int band) {
        const int first = filing.band_start[band], end = filing.band_start[band + 1];
        for (int i = first; i < end; ++i) {
            column_count_[i] = 0;
            for (int j = 0; j < n; ++j) cells[i][j].clear();
        }
        for (int chunk = 0; chunk < chunks; ++chunk)
            for (const Entry& e : filing.filed.of(filing, chunk, band)) {
                cells[e.i][e.j_liquid >> 1].push_back(particles[e.k]);
                column_count_[e.i] += bandWeight((e.j_liquid & 1) != 0);
            }
    }, 1);
}

void sorter::sortFew(const std::vector<_particle*>& particles, std::vector<int>& filled) {
    wall_key_ = WallKey{};
    for (int cell : filled) cells[cell / n][cell % n].clear();
    filled.clear();
    column_count_.clear();
    mode_ = 0;
    binned_ = particles.size();
    for (_particle* q : particles) {
        const int i = cellIndex(q->pos[0]), j = cellIndex(q->pos[1]);
        list& bin = cells[i][j];
        if (bin.empty()) filled.push_back(i * n + j);
        bin.push_back(q);
    }
}

void sorter::restore(const std::vector<_particle*>& particles, const std::vector<std::uint32_t>& bin_of) {
    wall_key_ = WallKey{};
    column_count_.clear();
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) cells[i][j].clear();
    for (std::size_t k = 0; k < particles.size(); ++k) cells[bin_of[k] / n][bin_of[k] % n].push_back(particles[k]);
    mode_ = 0;
    binned_ = particles.size();
}

void sorter::append(const std::vector<_particle*>& particles, std::size_t from) {
    if (mode_ != 0 || binned_ != from) {
        sort(particles, 0);
        return;
    }
    for (std::size_t k = from; k < particles.size(); ++k) {
        _particle* q = particles[k];
        const int i = cellIndex(q->pos[0]);
        cells[i][cellIndex(q->pos[1])].push_back(q);
        weigh(i, q, 1);
    }
    binned_ = particles.size();
}

bool sorter::forget(const std::vector<_particle*>& gone) {
    if (mode_ != 0) return false;
    for (_particle* q : gone) {
        if (!takeOut(q, cellIndex(q->pos[0]), cellIndex(q->pos[1]))) return false;
        --binned_;
    }
    return true;
}

bool sorter::refile(_particle* q, int i, int j) {
    if (mode_ != 0 || !takeOut(q, i, j)) return false;
    const int to_i = cellIndex(q->pos[0]);
    list& to = cells[to_i][cellIndex(q->pos[1])];
    to.insert(std::upper_bound(to.begin(), to.end(), q,
                               [](const _particle* a, const _particle* b) { return a->serial < b->serial; }),
              q);
    weigh(to_i, q, 1);
    return true;
}

bool sorter::takeOut(_particle* q, int i, int j) {
    list& bin = cells[i][j];
    const auto at = std::find(bin.begin(), bin.end(), q);
    if (at == bin.end()) {
        mode_ = -1;
        return false;
    }
    bin.erase(at);
    weigh(i, q, -1);
    return true;
}

void sorter::weigh(int column, const _particle* q, int sign) {
    if (column_count_.size() != static_cast<std::size_t>(n)) return;
    column_count_[column] = std::max(0, column_count_[column] + sign * bandWeight(q->type == FLUID));
}

void sorter::bandStarts(int bands, std::vector<int>& starts) const {
    bands = std::max(1, std::min(bands, n));
    starts.resize(static_cast<std::size_t>(bands) + 1);
    for (int b = 0; b <= bands; ++b) starts[b] = b * n / bands;
    // Bands that one thread walks one after the other need no balance.
    if (brisel::parallel_threads(bands, 1) == 1) return;
    if (column_count_.size() != static_cast<std::size_t>(n)) {
        // Binned by one thread: the bins are weighed now.
        column_count_.resize(static_cast<std::size_t>(n));
        brisel::parallel_for(n, [&](int i) {
            int weight = 0;
            for (int j = 0; j < n; ++j)
                for (const _particle* q : cells[i][j]) weight += bandWeight(q->type == FLUID);
            column_count_[i] = weight;
        }, brisel::row_grain(n));
    }
    long total = 0;
    for (int count : column_count_) total += count;
    if (total == 0) return;
    // Band b - 1 ends where the running count of the columns before the
    // cut first reaches b shares of the total, keeping at least one column
    // for itself and for every band after it.
    long running = 0;  // of columns [0, end)
    int end = 0;
    for (int b = 1; b < bands; ++b) {
        const long share = total * b / bands;
        const int least = starts[b - 1] + 1, most = n - (bands - b);
        while (end < least) running += column_count_[end++];
        while (end < most && running < share) running += column_count_[end++];
        starts[b] = end;
    }
}

void sorter::getNeigboringParticles_cell(int i, int j, int w, int h, list& out) const {
    out.clear();
    visitNeigboringParticles_cell(i, j, w, h, [&out](_particle* q) { out.push_back(q); });
}

sorter::list sorter::getNeigboringParticles_cell(int i, int j, int w, int h) const {
    list out;
    getNeigboringParticles_cell(i, j, w, h, out);
    return out;
}

void sorter::getNeigboringParticles_wall(int i, int j, int w, int h, list& out) const {
    out.clear();
    visitNeigboringParticles_wall(i, j, w, h, [&out](_particle* q) { out.push_back(q); });
}

sorter::list sorter::getNeigboringParticles_wall(int i, int j, int w, int h) const {
    list out;
    getNeigboringParticles_wall(i, j, w, h, out);
    return out;
}

int columnBands(int n, int particles) {
    return std::max(1, std::min(n / 8, brisel::parallel_threads(particles, brisel::walk_grain)));
}
