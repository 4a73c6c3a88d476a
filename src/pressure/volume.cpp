// The divergence target of a density correction: the pressure solve that
// makes the liquid divergence-free can as well give it any divergence, and
// a cell that holds more mass than the scene's packing is given the outflow
// that spreads it back out within a few substeps (a sparse one an inflow).
// A step that moves a particle several cells, or an impact that the
// projection resolves only within the step's time, packs particles closer
// than the projection can see (it keeps the velocity divergence-free, not
// the particles' spacing); without the target the pool keeps whatever
// density the impact left.
#include "pressure/volume.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "bins/sorter.h"
#include "parallel/parallel.h"
#include "sim/alloc2d.h"
#include "sim/particle.h"
#include "sim/world.h"

namespace volume {

namespace {

// One share of a particle's mass for one cell centre, i * n + j.
struct Share {
    int cell;
    float weight;
};
// The shares one chunk of the list gives the cells of one band of columns,
// on a cache line of its own.
struct alignas(64) Shares {
    std::vector<Share> list;
};

struct Scratch {
    int n = 0;
    float** mass = nullptr;
    SharesFiling shares;  // filed by the forces' loop for the next cellMass
    std::vector<Shares> filed;  // chunk * bands + band
    std::vector<int> band_start, band_of_column;
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { free2D(mass); }
};

bool liquidOrWall(char flag) { return flag == FLUID || flag == WALL; }

// The four shares of liquid particle q before the flags are looked at:
// spread(i0, j0, own_i, own_j, weight) with the share of cell (i0 + a,
// j0 + b) in weight[2a + b], own_i and own_j the particle's own cell.
template <class Spread>
void spreadOf(const _particle* q, int n, Spread&& spread) {
    const float X = std::min(static_cast<float>(n), std::max(0.0f, q->pos[0] * n));
    const float Y = std::min(static_cast<float>(n), std::max(0.0f, q->pos[1] * n));
    const int own_i = std::min(n - 1, static_cast<int>(X)), own_j = std::min(n - 1, static_cast<int>(Y));
    const float fx = X - 0.5f, fy = Y - 0.5f;
    const int i0 = static_cast<int>(std::floor(fx)), j0 = static_cast<int>(std::floor(fy));
    const float wx = fx - i0, wy = fy - j0;
    float weight[4];
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) weight[2 * a + b] = (a == 0 ? 1.0f - wx : wx) * (b == 0 ? 1.0f - wy : wy) * q->mass;
    spread(i0, j0, own_i, own_j, weight);
}

// The shares of one spread, to give(cell i, cell j, weight) in the order
// the sums take them: a share of a centre in a wall cell or outside the
// box to the particle's own cell.
template <class Give>
void sharesOfSpread(int i0, int j0, int own_i, int own_j, const float weight[4], char** A, int n, Give&& give) {
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            int i = i0 + a, j = j0 + b;
            if (i < 0 || j < 0 || i >= n || j >= n || A[i][j] == WALL) {
                i = own_i;
                j = own_j;
            }
            give(i, j, weight[2 * a + b]);
        }
    }
}

// The four shares of liquid particle q, to give(cell i, cell j, weight) in
// the order the sums take them.
template <class Give>
void sharesOf(const _particle* q, char** A, int n, Give&& give) {
    spreadOf(q, n, [&](int i0, int j0, int own_i, int own_j, const float weight[4]) {
        sharesOfSpread(i0, j0, own_i, own_j, weight, A, n, give);
    });
}

}  // namespace

void cellMass(brisel::World& w, float** mass) {
    const int n = w.grid.n;
    char** A = w.A;
    const std::vector<_particle*>& particles = w.particles;
    const int count = static_cast<int>(particles.size());
    // Every cell sums its shares in list order, on any number of threads:
    // one thread walks the list; several first file each chunk's shares
    // by the band of columns they go to (chunks of the list as the particle
    // loops cut it, so each thread reads the records it works on elsewhere),
    // then each band adds its cells' shares chunk by chunk, each chunk's in
    // list order, as the sorter files its bins.
    const int chunks = brisel::parallel_threads(count, brisel::light_grain);
    const int bands = std::min(chunks, n);
    Scratch& s = w.scratch.get<Scratch>();
    SharesFiling& filed = s.shares;
    if (filed.ready && filed.n == n && filed.count == count && bands > 1) {
        // The forces' loop filed the shares: each band adds those of its
        // columns, chunk by chunk, each chunk's in list order, a particle's
        // own in their order, as the band below adds what it files.
        filed.ready = false;
        brisel::parallel_for(
            filed.bands,
            [&](int band) {
            const int first = filed.band_start[band], end = filed.band_start[band + 1];
            for (int i = first; i < end; ++i)
                for (int j = 0; j < n; ++j) mass[i][j] = 0.0f;
            for (int chunk = 0; chunk < filed.chunks; ++chunk)
                for (const SharesFiling::Spread& p : filed.filed[static_cast<std::size_t>(chunk) * filed.bands + band].list)
                    sharesOfSpread(p.i0, p.j0, p.own_i, p.own_j, p.weight, A, n, [&](int i, int j, float weight) {
                        if (i >= first && i < end) mass[i][j] += weight;
                    });
            },
            1);
        return;
    }
    filed.ready = false;
    if (bands == 1) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) mass[i][j] = 0.0f;
        for (const _particle* q : particles)
            if (q->type == FLUID) sharesOf(q, A, n, [mass](int i, int j, float weight) { mass[i][j] += weight; });
        return;
    }
    w.sort->bandStarts(bands, s.band_start);
    s.band_of_column.resize(static_cast<std::size_t>(n));
    for (int b = 0; b < bands; ++b)
        for (int i = s.band_start[b]; i < s.band_start[b + 1]; ++i) s.band_of_column[i] = b;
    if (s.filed.size() < static_cast<std::size_t>(chunks) * bands)
        s.filed.resize(static_cast<std::size_t>(chunks) * bands);
    const int per_chunk = (count + chunks - 1) / chunks;
    brisel::parallel_for(
        chunks,
        [&](int chunk) {
        Shares* mine = s.filed.data() + static_cast<std::size_t>(chunk) * bands;
        for (int b = 0; b < bands; ++b) mine[b].list.clear();
        const int begin = chunk * per_chunk, end = std::min(count, begin + per_chunk);
        for (int k = begin; k < end; ++k) {
            const _particle* q = particles[k];
            if (q->type != FLUID) continue;
            sharesOf(q, A, n, [&](int i, int j, float weight) {
                mine[s.band_of_column[i]].list.push_back({i * n + j, weight});
            });
        }
        },
        1);
    brisel::parallel_for(
        bands,
        [&](int band) {
        for (int i = s.band_start[band]; i < s.band_start[band + 1]; ++i)
            for (int j = 0; j < n; ++j) mass[i][j] = 0.0f;
        for (int chunk = 0; chunk < chunks; ++chunk)
            for (const Share& share : s.filed[static_cast<std::size_t>(chunk) * bands + band].list)
                mass[share.cell / n][share.cell % n] += share.weight;
        },
        1);
}

SharesFiling* beginShares(brisel::World& w) {
    SharesFiling& f = w.scratch.get<Scratch>().shares;
    f.ready = false;
    const int n = w.grid.n;
    const int count = static_cast<int>(w.particles.size());
    // As cellMass cuts the list and the columns.
    const int chunks = brisel::parallel_threads(count, brisel::light_grain);
    const int bands = std::min(chunks, n);
    if (!w.volume_correction || bands == 1) return nullptr;
    f.n = n;
    f.count = count;
    f.chunks = chunks;
    f.bands = bands;
    f.per_chunk = (count + chunks - 1) / chunks;
    w.sort->bandStarts(bands, f.band_start);
    f.band_of_column.resize(static_cast<std::size_t>(n));
    for (int b = 0; b < bands; ++b)
        for (int i = f.band_start[b]; i < f.band_start[b + 1]; ++i) f.band_of_column[i] = b;
    if (f.filed.size() < static_cast<std::size_t>(chunks) * bands) f.filed.resize(static_cast<std::size_t>(chunks) * bands);
    for (std::size_t k = 0; k < static_cast<std::size_t>(chunks) * bands; ++k) f.filed[k].list.clear();
    f.ready = true;  // by the time cellMass reads it, the loop has filed every chunk
    return &f;
}

void fileShares(SharesFiling& f, int chunk, const _particle* q) {
    if (q->type != FLUID) return;
    const int n = f.n;
    spreadOf(q, n, [&](int i0, int j0, int own_i, int own_j, const float weight[4]) {
        // The shares go to columns i0 and i0 + 1 (own_i is one of them),
        // those inside the box: filed with the band of each, a store per
        // field (a spread made whole and then copied went through the
        // stack, whose wide loads wait for the narrow stores before them).
        SharesFiling::Spreads* mine = f.filed.data() + static_cast<std::size_t>(chunk) * f.bands;
        const auto file = [&](std::vector<SharesFiling::Spread>& to) {
            to.emplace_back();
            SharesFiling::Spread& p = to.back();
            p.i0 = static_cast<std::int16_t>(i0);
            p.j0 = static_cast<std::int16_t>(j0);
            p.own_i = static_cast<std::uint16_t>(own_i);
            p.own_j = static_cast<std::uint16_t>(own_j);
            for (int s = 0; s < 4; ++s) p.weight[s] = weight[s];
        };
        const int left = i0 < 0 ? -1 : f.band_of_column[i0];
        const int right = i0 + 1 < n ? f.band_of_column[i0 + 1] : -1;
        if (left >= 0) file(mine[left].list);
        if (right >= 0 && right != left) file(mine[right].list);
    });
}

void addDensityTarget(brisel::World& w, double dt) {
    const int n = w.grid.n;
    Scratch& s = w.scratch.get<Scratch>();
    if (s.n != n) {
        free2D(s.mass);
        s.mass = alloc2D<float>(n);
        s.n = n;
    }
    cellMass(w, s.mass);
    char** A = w.A;
    float** d = w.d;
    const double rate = stiffness / dt;
    // Each column of cells writes only its own right-hand sides.
    brisel::parallel_for(
        n,
        [&](int i) {
        for (int j = 0; j < n; ++j) {
            if (A[i][j] != FLUID) continue;
            const bool enclosed = i > 0 && i < n - 1 && j > 0 && j < n - 1 && liquidOrWall(A[i - 1][j]) &&
                                  liquidOrWall(A[i + 1][j]) && liquidOrWall(A[i][j - 1]) && liquidOrWall(A[i][j + 1]);
            if (!enclosed) continue;
            double error = s.mass[i][j] / static_cast<double>(rest_cell_mass) - 1.0;
            error = std::max(-largest_error, std::min(largest_error, error));
            d[i][j] = static_cast<float>(d[i][j] - rate * error);
        }
        },
        brisel::row_grain(n));
}

}  // namespace volume
