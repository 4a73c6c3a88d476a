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

struct Scratch {
    int n = 0;
    float** mass = nullptr;
    // Filed by the forces' loop for the next cellMass, or by cellMass itself.
    SharesFiling shares;
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { free2D(mass); }
};

bool liquidOrWall(char flag) { return flag == FLUID || flag == WALL; }

// The weight of a share: the bilinear weights of cell (i0 + a, j0 + b) from
// the fractions wx and wy, times the particle's mass. One expression for
// the walk and for the filed spreads, so both give the same bits.
inline float shareWeight(int a, int b, float wx, float wy, float mass) {
    return (a == 0 ? 1.0f - wx : wx) * (b == 0 ? 1.0f - wy : wy) * mass;
}

// The spread of liquid particle q before the flags are looked at:
// spread(i0, j0, own_i, own_j, wx, wy, mass), its shares going to cells
// (i0 + a, j0 + b) by shareWeight, own_i and own_j the particle's own cell.
template <class Spread>
void spreadOf(const _particle* q, int n, Spread&& spread) {
    const float X = std::min(static_cast<float>(n), std::max(0.0f, q->pos[0] * n));
    const float Y = std::min(static_cast<float>(n), std::max(0.0f, q->pos[1] * n));
    const int own_i = std::min(n - 1, static_cast<int>(X)), own_j = std::min(n - 1, static_cast<int>(Y));
    const float fx = X - 0.5f, fy = Y - 0.5f;
    const int i0 = static_cast<int>(std::floor(fx)), j0 = static_cast<int>(std::floor(fy));
    spread(i0, j0, own_i, own_j, fx - i0, fy - j0, q->mass);
}

// The shares of one spread, to give(cell i, cell j, weight) in the order
// the sums take them: a share of a centre in a wall cell or outside the
// box to the particle's own cell.
template <class Give>
void sharesOfSpread(int i0, int j0, int own_i, int own_j, float wx, float wy, float mass, char** A, int n,
                    Give&& give) {
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            int i = i0 + a, j = j0 + b;
            if (i < 0 || j < 0 || i >= n || j >= n || A[i][j] == WALL) {
                i = own_i;
                j = own_j;
            }
            give(i, j, shareWeight(a, b, wx, wy, mass));
        }
    }
}

// Readies the filing for the world's list, cut as the particle loops cut
// it; false on one thread, where nothing is filed.
bool readyShares(brisel::World& w, SharesFiling& f) {
    f.ready = false;
    if (f.cut(*w.sort, static_cast<int>(w.particles.size())) == 1) return false;
    f.n = w.grid.n;
    f.filed.ready(f.lanes());
    return true;
}

}  // namespace

void cellMass(brisel::World& w, float** mass) {
    const int n = w.grid.n;
    char** A = w.A;
    const std::vector<_particle*>& particles = w.particles;
    const int count = static_cast<int>(particles.size());
    // Every cell sums its shares in list order, on any number of threads:
    // one thread walks the list; several first file each chunk's spreads
    // by the bands of columns they go to (chunks of the list as the particle
    // loops cut it, so each thread reads the records it works on elsewhere;
    // usually the forces' loop has filed them), then each band adds its
    // cells' shares chunk by chunk, each chunk's in list order, as the
    // sorter files its bins.
    const int chunks = brisel::parallel_threads(count, brisel::light_grain);
    const int bands = std::min(chunks, n);
    SharesFiling& filed = w.scratch.get<Scratch>().shares;
    if (bands == 1) {
        filed.ready = false;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) mass[i][j] = 0.0f;
        for (const _particle* q : particles) {
            if (q->type != FLUID) continue;
            spreadOf(q, n, [&](int i0, int j0, int own_i, int own_j, float wx, float wy, float m) {
                sharesOfSpread(i0, j0, own_i, own_j, wx, wy, m, A, n,
                               [mass](int i, int j, float weight) { mass[i][j] += weight; });
            });
        }
        return;
    }
    if (!(filed.ready && filed.n == n && filed.count == count)) {
        // Nothing filed for this list: the spreads are filed here.
        readyShares(w, filed);
        brisel::parallel_for(
            filed.chunks,
            [&](int chunk) {
            for (int k = filed.begin(chunk), end = filed.end(chunk); k < end; ++k) fileShares(filed, chunk, particles[k]);
            },
            1);
    }
    filed.ready = false;
    // Each band adds the shares of its columns, chunk by chunk, each chunk's
    // in list order, a particle's own in their order.
    brisel::parallel_for(
        filed.bands,
        [&](int band) {
        const int first = filed.band_start[band], end = filed.band_start[band + 1];
        for (int i = first; i < end; ++i)
            for (int j = 0; j < n; ++j) mass[i][j] = 0.0f;
        for (int chunk = 0; chunk < filed.chunks; ++chunk)
            for (const SharesFiling::Spread& p : filed.filed.of(filed, chunk, band)) {
                const int i0 = (p.i >> 1) - 1, j0 = (p.j >> 1) - 1;
                sharesOfSpread(i0, j0, i0 + (p.i & 1), j0 + (p.j & 1), p.wx, p.wy, p.mass, A, n,
                               [&](int i, int j, float weight) {
                                   if (i >= first && i < end) mass[i][j] += weight;
                               });
            }
        },
        1);
}

SharesFiling* beginShares(brisel::World& w) {
    SharesFiling& f = w.scratch.get<Scratch>().shares;
    f.ready = false;
    if (!w.volume_correction || !readyShares(w, f)) return nullptr;
    f.ready = true;  // by the time cellMass reads it, the loop has filed every chunk
    return &f;
}

void fileShares(SharesFiling& f, int chunk, const _particle* q) {
    if (q->type != FLUID) return;
    const int n = f.n;
    spreadOf(q, n, [&](int i0, int j0, int own_i, int own_j, float wx, float wy, float mass) {
        // The shares go to columns i0 and i0 + 1 (own_i is one of them),
        // those inside the box: filed with the band of each, a store per
        // field (a spread made whole and then copied went through the
        // stack, whose wide loads wait for the narrow stores before them).
        const auto file = [&](std::vector<SharesFiling::Spread>& to) {
            to.emplace_back();
            SharesFiling::Spread& p = to.back();
            p.i = static_cast<std::uint16_t>(2 * (i0 + 1) + (own_i - i0));
            p.j = static_cast<std::uint16_t>(2 * (j0 + 1) + (own_j - j0));
            p.wx = wx;
            p.wy = wy;
            p.mass = mass;
        };
        const int left = i0 < 0 ? -1 : f.band_of_column[i0];
        const int right = i0 + 1 < n ? f.band_of_column[i0 + 1] : -1;
        if (left >= 0) file(f.filed.of(f, chunk, left));
        if (right >= 0 && right != left) file(f.filed.of(f, chunk, right));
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
