/*
 * Copies what an export needs out of the world: gatherParticles and gatherBoundary refill vectors
 * the caller keeps, while cellVelocity computes one cell at a time.
 */
#include "io/snapshot.h"

#include "sim/world.h"
#include "surface/implicit.h"

namespace brisel::io {

void gatherParticles(const World& world, Particles& out) {
    const std::size_t n = world.particles.size();
    out.count = n;
    // Every column is sized from the same n, so entries left by a larger earlier snapshot are
    // dropped.
    out.position.resize(2 * n);
    out.velocity.resize(2 * n);
    out.mass.resize(n);
    out.generation.resize(n);
    out.kind.resize(n);
    out.axis[0].resize(2 * n);
    out.axis[1].resize(2 * n);
    out.stretch.resize(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
        const _particle& q = *world.particles[k];
        for (int c = 0; c < 2; ++c) {
            out.position[2 * k + c] = q.pos[c];
            out.velocity[2 * k + c] = q.vel[c];
            out.axis[0][2 * k + c] = q.obb.axis[0][c];
            out.axis[1][2 * k + c] = q.obb.axis[1][c];
            out.stretch[2 * k + c] = q.obb.scale[c];
        }
        out.mass[k] = q.mass;
        out.generation[k] = q.gen;
        out.kind[k] = q.type;
    }
}

void cellVelocity(float*** u, int i, int j, float out[2]) {
    // For the last cell of a row or column, i + 1 or j + 1 equals the grid size, so the faces need
    // one more entry that way than the cells.
    out[0] = 0.5f * (u[0][i][j] + u[0][i + 1][j]);
    out[1] = 0.5f * (u[1][i][j] + u[1][i][j + 1]);
}

void gatherBoundary(float** SL, int n, std::vector<float>& segments) {
    segments.clear();
    const int squares = n - 1;
    // The squares in the drawing's order: i fastest.
    for (int k = 0; k < squares * squares; ++k) {
        float pieces[2][2][2];
        // With n = 4 there are 3 x 3 squares, and k = 5 is square (2, 1). A count of 0 adds
        // nothing.
        const int count = implicit::squareBoundary(SL, n, k % squares, k / squares, pieces);
        for (int s = 0; s < count; ++s)
            segments.insert(segments.end(), {pieces[s][0][0], pieces[s][0][1], pieces[s][1][0], pieces[s][1][1]});
    }
}

}  // namespace brisel::io
