// What an export takes from a world: the particles' properties as columns,
// the velocity at the cell centres and the outline of the drawn liquid.
// Plain values copied out of the world, so that the file writers need
// nothing of the simulation and a snapshot never changes what it was
// taken from.
#pragma once

#include <cstddef>
#include <vector>

namespace brisel {
struct World;
}

namespace brisel::io {

// The particles in list order (the order they joined the simulation), one
// entry per particle in every column; vectors hold two floats a particle
// (x, y). The columns keep their memory between snapshots, so a steady
// run's exports allocate nothing.
struct Particles {
    std::size_t count = 0;
    std::vector<float> position;
    std::vector<float> velocity;
    // The particle's own mass (the sum of its shares as the step last
    // counted them), in units of one scene particle.
    std::vector<float> mass;
    // 0 for scene particles, parent's + 1 for seeded ones (at most 127).
    std::vector<signed char> generation;
    // 1 for liquid, -1 for wall particles (the program's FLUID and WALL).
    std::vector<signed char> kind;
    // The anisotropic shape: its principal axes (axis[0] the larger spread,
    // axis[1] the smaller, the sheet normal in a sheet) and the normalised
    // spreads along them (_OBB::scale), the stretches the surface function
    // scales the particle's shape by.
    std::vector<float> axis[2];
    std::vector<float> stretch;
};

void gatherParticles(const World& world, Particles& out);

// The velocity at the centre of cell (i, j) from the face velocities u
// (u[0] x-faces, u[1] y-faces, as the world keeps them): each component the
// mean of the cell's two faces across it, in float.
void cellVelocity(float*** u, int i, int j, float out[2]);

// The outline of the liquid region drawn from the n x n samples of SL, as
// separate segments of four floats each (x0, y0, x1, y1): the boundary
// sides of every marching square's polygon (implicit::squareBoundary), in
// the order the squares are drawn. Neighbouring squares meet at points
// computed from either side, so ends that should meet may differ in the
// last bits, exactly as in the drawing.
void gatherBoundary(float** SL, int n, std::vector<float>& segments);

}  // namespace brisel::io
