// Velocity transfer between the particles and the staggered face grid.
#include "transfer/mapper.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "parallel/parallel.h"
#include "sim/world.h"
#include "bins/kernel.h"
#include "bins/packed_bins.h"
#include "bins/sorter.h"

namespace {

// Support of the transfer kernel, in cells.
constexpr float transfer_radius = 1.4f;

// Clamp of a coordinate into [0, hi]. std::min is given the bound first, so
// a NaN coordinate lands on the bound. In float: a whole bound is a float
// exactly, and widening to double (as the clamp once did) changes no
// comparison.
float clampTo(float v, int hi) { return std::max(0.0f, std::min(static_cast<float>(hi), v)); }

// Position in cell units, clamped to the box [0, n]^2.
void cellCoords(const _particle* q, int n, float out[2]) {
    out[0] = clampTo(q->pos[0] * n, n);
    out[1] = clampTo(q->pos[1] * n, n);
}

// What the transfer reads of a liquid particle, copied once per call in bin
// order: its clamped position in cell units, mass and velocity.
struct Source {
    float P[2];
    float mass;
    float vel[2];
    // A zero weight times a finite mass and velocity adds exactly (+/-)0 to
    // sums that never hold -0, so such a particle may be skipped.
    bool finite;
};

struct TransferScratch {
    packed_bins<Source> sources;
    // Face slots (i, j) of both orientations that have liquid nearby.
    std::vector<int> active;
    // The sums of the spreading form: weights and weighted velocities of
    // the x-faces, column i from (j = -1) to (j = N), and of the y-faces,
    // column i + 1 from (j = 0) to (j = N); the extra rows and columns catch
    // what falls beside the grid. One flag per band: a non-finite particle
    // was met.
    std::vector<float> wx, sx, wy, sy;
    std::vector<char> unusual;
    std::vector<int> band_starts;  // the bands of columns of the threads
};

// Mass-weighted sharp-kernel average of one velocity component over the
// liquid particles of a face's candidate block, sampled at (sx, sy) in cell
// units. Wall particles carry no velocity of their own and never
// contribute; with no liquid particle in reach the face reads 0.
template <class Block>
float weightedFaceValue(Block&& block, float sx, float sy, int component) {
    // The kernel is exactly 0 from the squared radius on.
    const float reach2 = transfer_radius * transfer_radius;
    float W = 0.0f;
    float S = 0.0f;
    block([&](const Source& q) {
        const float ex = q.P[0] - sx;
        const float ey = q.P[1] - sy;
        const float r2 = ex * ex + ey * ey;
        if (r2 >= reach2 && q.finite) return;
        const float w = kernel::sharp_kernel(r2, transfer_radius) * q.mass;
        W += w;
        S += w * q.vel[component];
    });
    return W != 0.0f ? S / W : 0.0f;
}

}  // namespace

namespace {

// The cell and weights of a bilinear read at (x, y) of a w x h sample
// array. The cell is pinned to the last full pair of samples, so between
// the last sample index and w the weights leave [0, 1] and the value
// extrapolates from the last two samples.
struct Bilinear {
    int i, j;
    float fx, fy, gx, gy;  // g = 1 - f, formed from the cell edge

    Bilinear(float x, float y, int w, int h) {
        const float X = clampTo(x, w);
        const float Y = clampTo(y, h);
        i = X > w - 2 ? w - 2 : static_cast<int>(X);
        j = Y > h - 2 ? h - 2 : static_cast<int>(Y);
        fx = X - i;
        fy = Y - j;
        gx = (i + 1) - X;
        gy = (j + 1) - Y;
    }
    float of(float** q) const {
        return (q[i][j] * gx + q[i + 1][j] * fx) * gy + (q[i][j + 1] * gx + q[i + 1][j + 1] * fx) * fy;
    }
};

// The bilinear read of linear(), inlined into the particle loops that call
// it twice per particle.
inline float interpolate(float** q, float x, float y, int w, int h) { return Bilinear(x, y, w, h).of(q); }

// The same read of two sample arrays of one shape at one point: the clamp,
// the cell and the weights once, each value exactly as interpolate gives it.
inline void interpolateBoth(float** p, float** q, float x, float y, int w, int h, float& from_p, float& from_q) {
    const Bilinear b(x, y, w, h);
    from_p = b.of(p);
    from_q = b.of(q);
}

#ifdef BRISEL_MAPPER_SSE
using mapper::detail::bilinearFour;
#endif

inline void velocityAt(const float* pos, float* out, float*** u, int N) {
#ifdef BRISEL_MAPPER_SSE
    // Each grid read in two lanes, the second a copy of the first.
    alignas(16) float read[4];
    _mm_store_ps(read, bilinearFour(pos, u[0], u[0], u[1], u[1], N));
    out[0] = read[0];
    out[1] = read[2];
#else
    const float s = static_cast<float>(N);
    // x-velocities sit half a cell up, y-velocities half a cell right.
    out[0] = interpolate(u[0], pos[0] * s, pos[1] * s - 0.5f, N + 1, N);
    out[1] = interpolate(u[1], pos[0] * s - 0.5f, pos[1] * s, N, N + 1);
#endif
}

}  // namespace

float linear(float** q, float x, float y, int w, int h) { return interpolate(q, x, y, w, h); }

namespace {

// The transfer in its straightforward form: every face walks the liquid
// particles of its candidate block.
void gatherFaces(TransferScratch& scratch, sorter* bins, float*** u, int N) {
    // Only liquid particles contribute; their positions, masses and
    // velocities do not change during the transfer.
    packed_bins<Source>& sources = scratch.sources;
    bool all_finite = true;
    sources.fill(
        *bins, [](const _particle* q) { return q->type == FLUID; },
        [N, &all_finite](const _particle* q) {
            Source o;
            cellCoords(q, N, o.P);
            o.mass = q->mass;
            o.vel[0] = q->vel[0];
            o.vel[1] = q->vel[1];
            o.finite = std::isfinite(q->mass) && std::isfinite(q->vel[0]) && std::isfinite(q->vel[1]);
            all_finite = all_finite && o.finite;
            return o;
        });
    // The blocks reach 2.5 cells to one side of the sample point along the
    // face but the kernel only 1.4: a particle binned two rows below an
    // x-face's node (two columns left of a y-face's) has its clamped cell
    // coordinate more than 1.5 from the sample point, weighs exactly 0 and,
    // with finite masses and velocities, adds exactly nothing. Those cells
    // are left out; the rest keep the block's order.
    const int far = all_finite ? 1 : 2;
    auto xBlock = [far](int i, int j) { return std::array<int, 4>{i - 1, i, j - far, j + 1}; };
    auto yBlock = [far](int i, int j) { return std::array<int, 4>{i - far, i + 1, j - 1, j}; };
    auto holds = [&sources](const std::array<int, 4>& b) { return sources.count_block(b[0], b[1], b[2], b[3]) > 0; };

    // A face whose block holds no liquid particle reads 0. The slots with
    // liquid in reach are computed in parallel over their own list, so the
    // threads share the work evenly although the liquid fills only part of
    // the grid.
    std::vector<int>& active = scratch.active;
    active.clear();
    const int slots = (N + 1) * (N + 1);
    for (int k = 0; k < slots; ++k) {
        const int i = k % (N + 1);
        const int j = k / (N + 1);
        const bool x_face = j < N, y_face = i < N;
        if ((x_face && holds(xBlock(i, j))) || (y_face && holds(yBlock(i, j)))) {
            active.push_back(k);
        } else {
            if (x_face) u[0][i][j] = 0.0f;
            if (y_face) u[1][i][j] = 0.0f;
        }
    }
    // Parallel over the active slots: each slot writes only its own x- and
    // y-face and reads the copied particles, which no slot writes.
    brisel::parallel_for(static_cast<int>(active.size()), [&](int a) {
        const int k = active[a];
        const int i = k % (N + 1);
        const int j = k / (N + 1);
        // The candidate blocks are centred on the grid node (i, j): one cell
        // to each side across the face, two along it.
        if (j < N) {
            const std::array<int, 4> b = xBlock(i, j);
            const float sy = static_cast<float>(j + 0.5);
            u[0][i][j] = weightedFaceValue(
                [&](auto&& add) { sources.visit_block(b[0], b[1], b[2], b[3], add); }, static_cast<float>(i), sy, 0);
        }
        if (i < N) {
            const std::array<int, 4> b = yBlock(i, j);
            const float sx = static_cast<float>(i + 0.5);
            u[1][i][j] = weightedFaceValue(
                [&](auto&& add) { sources.visit_block(b[0], b[1], b[2], b[3], add); }, sx, static_cast<float>(j), 1);
        }
    }, brisel::walk_grain);
}

// The faces a particle of bin (bx, by) weighs, as lanes l = 0 … 11: the
// x-faces (bx, by-1 … by+1) and (bx+1, by-1 … by+1), then the y-faces
// (bx-1 … bx+1, by … by+1), column by column. Per lane: the face's column
// and row from (bx, by), and its sample point from (bx, by) in cells (an
// x-face (i, j) samples at (i, j + 0.5), a y-face at (i + 0.5, j)).
constexpr int face_lanes = 12;
constexpr int x_face_lanes = 6;  // lanes 0 … 5 are x-faces, the rest y-faces
constexpr int lane_column[face_lanes] = {0, 0, 0, 1, 1, 1, -1, -1, 0, 0, 1, 1};
constexpr int lane_row[face_lanes] = {-1, 0, 1, -1, 0, 1, 0, 1, 0, 1, 0, 1};
constexpr float lane_sx[face_lanes] = {0, 0, 0, 1, 1, 1, -0.5f, -0.5f, 0.5f, 0.5f, 1.5f, 1.5f};
constexpr float lane_sy[face_lanes] = {-0.5f, 0.5f, 1.5f, -0.5f, 0.5f, 1.5f, 0, 1, 0, 1, 0, 1};
constexpr bool laneIsX(int l) { return l < x_face_lanes; }

// The lanes as runs of faces that lie one after the other in a column of
// the sums (rows j, j + 1, ...), so that an inner bin moves its sums in
// five copies instead of twelve.
struct LaneRun {
    int lane, length, column, row;
    bool x;
};
constexpr LaneRun lane_runs[] = {
    {0, 3, 0, -1, true}, {3, 3, 1, -1, true}, {6, 2, -1, 0, false}, {8, 2, 0, 0, false}, {10, 2, 1, 0, false}};
// The runs cover the lanes in order, each lane at its own face.
constexpr bool runsMatchLanes() {
    int next = 0;
    for (const LaneRun& run : lane_runs) {
        if (run.lane != next) return false;
        for (int k = 0; k < run.length; ++k) {
            const int l = run.lane + k;
            if (laneIsX(l) != run.x || lane_column[l] != run.column || lane_row[l] != run.row + k) return false;
        }
        next += run.length;
    }
    return next == face_lanes;
}
static_assert(runsMatchLanes(), "the runs are the lanes");

// visit(lane, length, column, row, x) for each run, lane and length as
// compile-time constants so that every copy is a few fixed moves.
template <class Visit, std::size_t... k>
inline void forEachRunOf(Visit&& visit, std::index_sequence<k...>) {
    (visit(std::integral_constant<int, lane_runs[k].lane>{}, std::integral_constant<int, lane_runs[k].length>{},
           lane_runs[k].column, lane_runs[k].row, lane_runs[k].x),
     ...);
}
template <class Visit>
inline void forEachRun(Visit&& visit) {
    forEachRunOf(visit, std::make_index_sequence<std::size(lane_runs)>{});
}

// The sums of one bin's faces while its particles are added: sample points
// (sx, sy) and sums W and S per lane.
struct FaceLanes {
    alignas(16) float sx[face_lanes];
    alignas(16) float sy[face_lanes];
    alignas(16) float W[face_lanes];
    alignas(16) float S[face_lanes];

    // One particle at P (clamped cell units): every lane takes the weight
    // sharp_kernel(|P - sample|^2, 1.4) * mass and the weighted velocity
    // component of its face, exactly as the scalar sums would, four lanes
    // side by side where the processor has packed instructions (which round
    // each lane as the scalar ones do). No lane branches on the reach: a
    // pair beyond it weighs exactly 0 here too. The maxima are given their
    // operands so that an equal pair or a NaN picks the same side as the
    // kernel's std::max: max(1e-5, r2) is "r2 > 1e-5 ? r2 : 1e-5",
    // max(q, 0) is "0 > q ? 0 : q".
    void add(const float P[2], float mass, float v0, float v1) {
#if defined(__SSE2__) || defined(_M_X64)
        const __m128 px = _mm_set1_ps(P[0]), py = _mm_set1_ps(P[1]), m = _mm_set1_ps(mass);
        const __m128d h2 = _mm_set1_pd(static_cast<double>(transfer_radius * transfer_radius));
        const __m128d lowest = _mm_set1_pd(1e-5), one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
        // Lanes 0 … 5 carry x-velocities, 6 … 11 y-velocities.
        const __m128 vel[3] = {_mm_set1_ps(v0), _mm_setr_ps(v0, v0, v1, v1), _mm_set1_ps(v1)};
        for (int g = 0; g < 3; ++g) {
            const __m128 ex = _mm_sub_ps(px, _mm_load_ps(sx + 4 * g));
            const __m128 ey = _mm_sub_ps(py, _mm_load_ps(sy + 4 * g));
            const __m128 r2 = _mm_add_ps(_mm_mul_ps(ex, ex), _mm_mul_ps(ey, ey));
            __m128d k[2];
            for (int h = 0; h < 2; ++h) {
                const __m128d r2d = _mm_cvtps_pd(h == 0 ? r2 : _mm_movehl_ps(r2, r2));
                const __m128d q = _mm_sub_pd(_mm_div_pd(h2, _mm_max_pd(r2d, lowest)), one);
                k[h] = _mm_max_pd(zero, q);
            }
            const __m128 w = _mm_mul_ps(_mm_movelh_ps(_mm_cvtpd_ps(k[0]), _mm_cvtpd_ps(k[1])), m);
            _mm_store_ps(W + 4 * g, _mm_add_ps(_mm_load_ps(W + 4 * g), w));
            _mm_store_ps(S + 4 * g, _mm_add_ps(_mm_load_ps(S + 4 * g), _mm_mul_ps(w, vel[g])));
        }
#else
        for (int l = 0; l < face_lanes; ++l) {
            const float ex = P[0] - sx[l], ey = P[1] - sy[l];
            const float w = kernel::sharp_kernel(ex * ex + ey * ey, transfer_radius) * mass;
            W[l] += w;
            S[l] += w * (laneIsX(l) ? v0 : v1);
        }
#endif
    }
};

// The transfer the other way round: every liquid particle, visited bin by
// bin (x outer, y inner) and in bin order within a bin, adds its weight to
// the faces whose candidate blocks hold its bin. A face thus receives its
// terms in the order of its block walk, so every sum is the same.
//
// A particle in bin (bx, by) lies in the blocks of x-faces bx … bx+1 by
// by-1 … by+2 and of y-faces bx-1 … bx+2 by by … by+1 (the node-centred
// blocks, two cells along the face, one across). Its clamped cell
// coordinate lies in [bx, bx+1] x [by, by+1] (the clamp only moves it onto
// the box), so it is at least 1.5 cells from the sample points of the
// x-faces in row by+2 and of the y-faces in column bx+2: beyond the
// kernel's reach of 1.4, where the weight is exactly 0. The remaining
// 2 x 3 faces of each kind take every term, zero or not: with finite masses and velocities a zero term adds +/-0,
// which leaves every sum unchanged (the sums start at +0 and never hold
// -0). A non-finite particle makes the zero terms count, so then the
// transfer is left to gatherFaces and false is returned.
//
// Parallel over bands of face columns on fine grids: a band zeroes, sums
// and writes only its own columns, reading the particles of the bins
// beside them, which no band writes.
//
// With `cells`, every bin of a band's own columns also gives its cell the
// flag and the liquid value sorter::classify finds, as the walk passes it:
// one walk over the bins' records instead of three (the transfer, the
// flags and the liquid values).
struct CellsOut {
    char** A;
    float** L;
    double threshold;
};

// out[j] = S[j] / W[j] where W[j] is not 0, else 0, for j < count: four
// faces at a time where the processor has packed divisions (which round
// each lane as the scalar one does), the quotient of a zero weight masked
// to +0.
inline void writeAverages(const float* W, const float* S, int count, float* out) {
    int j = 0;
#if defined(__SSE2__) || defined(_M_X64)
    for (; j + 4 <= count; j += 4) {
        const __m128 w = _mm_loadu_ps(W + j);
        const __m128 weighed = _mm_cmpneq_ps(w, _mm_setzero_ps());
        _mm_storeu_ps(out + j, _mm_and_ps(weighed, _mm_div_ps(_mm_loadu_ps(S + j), w)));
    }
#endif
    for (; j < count; ++j) out[j] = W[j] != 0.0f ? S[j] / W[j] : 0.0f;
}

bool spreadFaces(TransferScratch& scratch, const sorter& bins, int particles, float*** u, int N,
                 const CellsOut* cells = nullptr) {
    const int rows = N + 2;
    const std::size_t size = static_cast<std::size_t>(N + 2) * rows;
    for (std::vector<float>* v : {&scratch.wx, &scratch.sx, &scratch.wy, &scratch.sy}) v->resize(size);
    // Column i of the x-faces, row j (-1 … N): wx[i * rows + j + 1].
    float* const wx = scratch.wx.data() + 1;
    float* const sx = scratch.sx.data() + 1;
    // Column i of the y-faces (-1 … N), row j (0 … N): wy[(i + 1) * rows + j].
    float* const wy = scratch.wy.data() + rows;
    float* const sy = scratch.sy.data() + rows;
    std::vector<int>& starts = scratch.band_starts;
    bins.bandStarts(columnBands(N, particles), starts);
    const int bands = static_cast<int>(starts.size()) - 1;
    scratch.unusual.assign(static_cast<std::size_t>(bands), 0);
    // Each lane's face slot from its bin's slot at = bx * rows + by.
    int lane_slot[face_lanes];
    for (int l = 0; l < face_lanes; ++l) lane_slot[l] = lane_column[l] * rows + lane_row[l];
    char empty_flag = AIR;
    float empty_value = 0.0f;
    if (cells != nullptr) sorter::classify(sorter::list(), cells->threshold, empty_flag, empty_value);
    brisel::parallel_for(bands, [&](int band) {
        // x-face columns first … end - 1 (the last band also has column N),
        // y-face columns first … end - 1.
        const int first = starts[band], end = starts[band + 1];
        const int end_x = band == bands - 1 ? N + 1 : end;
        for (int i = first; i < end_x; ++i)
            for (int j = -1; j <= N; ++j) wx[i * rows + j] = sx[i * rows + j] = 0.0f;
        for (int i = first; i < end; ++i)
            for (int j = 0; j <= N; ++j) wy[i * rows + j] = sy[i * rows + j] = 0.0f;
        for (int bx = std::max(0, first - 1); bx <= std::min(N - 1, end); ++bx) {
            // The column's bins, flags and values in locals: a flag is a
            // char, which may alias anything.
            const sorter::list* const column = bins.cells[bx];
            const bool classifying = cells != nullptr && bx >= first && bx < end;
            char* const flags = classifying ? cells->A[bx] : nullptr;
            float* const values = classifying ? cells->L[bx] : nullptr;
            // Most bins are empty, and every empty bin is classified alike:
            // the column takes that first, the others their own below.
            if (classifying) {
                std::fill(flags, flags + N, empty_flag);
                std::fill(values, values + N, empty_value);
            }
            for (int by = 0; by < N; ++by) {
                const sorter::list& cell = column[by];
                if (cell.empty()) continue;
                if (classifying) sorter::classify(cell, cells->threshold, flags[by], values[by]);
                // Bins of wall particles only (the box's sides) add nothing.
                if (std::none_of(cell.begin(), cell.end(), [](const _particle* q) { return q->type == FLUID; }))
                    continue;
                // The bin's twelve faces as lanes, their sums carried in the
                // lanes from particle to particle and kept in the grids
                // between bins; faces of other bands read as 0 and are not
                // written. The sample points are small whole and half
                // numbers, so the float sums below are exact and equal
                // static_cast<float>(i) and static_cast<float>(j + 0.5).
                FaceLanes f;
                float* weight[face_lanes];
                float* weighted[face_lanes];
                bool mine[face_lanes];
                // A bin whose three columns are all the band's own (every
                // bin but those at a band's edges) takes its faces' sums
                // straight from their slots.
                const bool inner = bx - 1 >= first && bx + 1 < end;
                const int at = bx * rows + by;
                for (int l = 0; l < face_lanes; ++l) {
                    f.sx[l] = static_cast<float>(bx) + lane_sx[l];
                    f.sy[l] = static_cast<float>(by) + lane_sy[l];
                }
                if (inner) {
                    forEachRun([&](auto lane, auto length, int column, int row, bool x) {
                        const int slot = at + column * rows + row;
                        std::memcpy(f.W + lane, (x ? wx : wy) + slot, length * sizeof(float));
                        std::memcpy(f.S + lane, (x ? sx : sy) + slot, length * sizeof(float));
                    });
                } else {
                    for (int l = 0; l < face_lanes; ++l) {
                        const bool x_face = laneIsX(l);
                        const int column = bx + lane_column[l];
                        mine[l] = column >= first && column < (x_face ? end_x : end);
                        const int slot = at + lane_slot[l];
                        weight[l] = (x_face ? wx : wy) + slot;
                        weighted[l] = (x_face ? sx : sy) + slot;
                        f.W[l] = mine[l] ? *weight[l] : 0.0f;
                        f.S[l] = mine[l] ? *weighted[l] : 0.0f;
                    }
                }
                for (const _particle* q : cell) {
                    if (q->type != FLUID) continue;
                    const float mass = q->mass, v0 = q->vel[0], v1 = q->vel[1];
                    if (!(std::isfinite(mass) && std::isfinite(v0) && std::isfinite(v1))) {
                        scratch.unusual[band] = 1;
                        return;
                    }
                    float P[2];
                    cellCoords(q, N, P);
                    f.add(P, mass, v0, v1);
                }
                if (inner) {
                    forEachRun([&](auto lane, auto length, int column, int row, bool x) {
                        const int slot = at + column * rows + row;
                        std::memcpy((x ? wx : wy) + slot, f.W + lane, length * sizeof(float));
                        std::memcpy((x ? sx : sy) + slot, f.S + lane, length * sizeof(float));
                    });
                } else {
                    for (int l = 0; l < face_lanes; ++l)
                        if (mine[l]) {
                            *weight[l] = f.W[l];
                            *weighted[l] = f.S[l];
                        }
                }
            }
        }
        for (int i = first; i < end_x; ++i) writeAverages(wx + i * rows, sx + i * rows, N, u[0][i]);
        for (int i = first; i < end; ++i) writeAverages(wy + i * rows, sy + i * rows, N + 1, u[1][i]);
    }, 1);
    for (char flag : scratch.unusual)
        if (flag != 0) return false;
    return true;
}

}  // namespace

namespace mapper {

void fetchVelocity(float* pos, float* out, float*** u, int N) { velocityAt(pos, out, u, N); }

#ifndef BRISEL_MAPPER_SSE
void fetchVelocities(const float* pos, float*** a, float*** b, int N, float* from_a, float* from_b) {
    const float s = static_cast<float>(N);
    interpolateBoth(a[0], b[0], pos[0] * s, pos[1] * s - 0.5f, N + 1, N, from_a[0], from_b[0]);
    interpolateBoth(a[1], b[1], pos[0] * s - 0.5f, pos[1] * s, N, N + 1, from_a[1], from_b[1]);
}
#endif

void mapG2P(std::vector<_particle*>& particles, float*** u, int N) {
    // Parallel: each iteration writes only its own particle's vel.
    brisel::parallel_for(static_cast<int>(particles.size()), [&](int k) {
        _particle* q = particles[k];
        velocityAt(q->pos, q->vel, u, N);
    }, brisel::light_grain);
}

void mapP2G(brisel::World& w) { mapP2G(w, w.sort, w.particles, w.u, w.grid.n); }

bool mapP2GAndClassify(brisel::World& w, char** A, float** L, float x) {
    TransferScratch& scratch = w.scratch.get<TransferScratch>();
    const CellsOut cells{A, L, sorter::liquidThreshold(x)};
    if (spreadFaces(scratch, *w.sort, static_cast<int>(w.particles.size()), w.u, w.grid.n, &cells)) return true;
    gatherFaces(scratch, w.sort, w.u, w.grid.n);
    return false;
}

void mapP2G(brisel::World& w, sorter* bins, std::vector<_particle*>& particles, float*** u, int N) {
    TransferScratch& scratch = w.scratch.get<TransferScratch>();
    // The list's length only sets how many threads share the work.
    const int count = static_cast<int>(particles.size());
    if (!spreadFaces(scratch, *bins, count, u, N)) gatherFaces(scratch, bins, u, N);
}

#ifndef BRISEL_WINDOWS_VARIANT
void fetchVelocity_RK2(char** A, float* pos, float* out, float*** u, int N, float dt) {
    fetchVelocity(pos, out, u, N);
    // Predicted point after one step, in cell units.
    const float Q[2] = {N * (pos[0] + dt * out[0]), N * (pos[1] + dt * out[1])};
    const int ci = static_cast<int>(clampTo(Q[0], N - 1));
    const int cj = static_cast<int>(clampTo(Q[1], N - 1));
    // Only a prediction that stays in liquid is trusted for the second stage.
    if (A[ci][cj] != FLUID) return;
    const float v0 = linear(u[0], Q[0], Q[1] - 0.5f, N + 1, N);
    const float v1 = linear(u[1], Q[0] - 0.5f, Q[1], N, N + 1);
    out[0] = 0.5f * (out[0] + v0);
    out[1] = 0.5f * (out[1] + v1);
}
#endif

}  // namespace mapper
