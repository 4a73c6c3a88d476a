// Velocity transfer between the particles and the staggered face grid.
#include "grid/mapper.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/parallel.h"
#include "core/world.h"
#include "grid/kernel.h"
#include "grid/packed_bins.h"
#include "grid/sorter.h"

namespace {

// Support of the transfer kernel, in cells.
constexpr float transfer_radius = 1.4f;

// Clamp of a coordinate into [0, hi], in double and stored back as float.
// std::min is given the bound first, so a NaN coordinate lands on the bound.
float clampTo(float v, double hi) { return static_cast<float>(std::max(0.0, std::min(hi, static_cast<double>(v)))); }

// Position in cell units, clamped to the box [0, n]^2: the products in
// float, the clamps in double.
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

// The bilinear read of linear(), inlined into the particle loops that call
// it twice per particle.
inline float interpolate(float** q, float x, float y, int w, int h) {
    const float X = clampTo(x, w);
    const float Y = clampTo(y, h);
    // The cell is pinned to the last full pair of samples, so between the
    // last sample index and w the weights leave [0, 1] and the value
    // extrapolates from the last two samples.
    const int i = X > w - 2 ? w - 2 : static_cast<int>(X);
    const int j = Y > h - 2 ? h - 2 : static_cast<int>(Y);
    const float fx = X - i;
    const float fy = Y - j;
    const float gx = (i + 1) - X;  // 1 - fx, formed from the cell edge
    const float gy = (j + 1) - Y;
    return (q[i][j] * gx + q[i + 1][j] * fx) * gy + (q[i][j + 1] * gx + q[i + 1][j + 1] * fx) * fy;
}

inline void velocityAt(const float* pos, float* out, float*** u, int N) {
    const float s = static_cast<float>(N);
    // x-velocities sit half a cell up, y-velocities half a cell right.
    out[0] = interpolate(u[0], pos[0] * s, pos[1] * s - 0.5f, N + 1, N);
    out[1] = interpolate(u[1], pos[0] * s - 0.5f, pos[1] * s, N, N + 1);
}

}  // namespace

float linear(float** q, float x, float y, int w, int h) { return interpolate(q, x, y, w, h); }

namespace mapper {

void fetchVelocity(float* pos, float* out, float*** u, int N) { velocityAt(pos, out, u, N); }

void mapG2P(std::vector<_particle*>& particles, float*** u, int N) {
    // Parallel: each iteration writes only its own particle's vel.
    brisel::parallel_for(static_cast<int>(particles.size()), [&](int k) {
        _particle* q = particles[k];
        velocityAt(q->pos, q->vel, u, N);
    }, brisel::light_grain);
}

void mapP2G(sorter* bins, std::vector<_particle*>& particles, float*** u, int N) {
    mapP2G(brisel::defaultWorld(), bins, particles, u, N);
}

void mapP2G(brisel::World& w, sorter* bins, std::vector<_particle*>& /*particles*/, float*** u, int N) {
    TransferScratch& scratch = w.scratch.get<TransferScratch>();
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
