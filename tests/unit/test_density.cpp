#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "sim/flip2d.h"
#include "legacy/state.h"
#include "bins/kernel.h"
#include "bins/sorter.h"
#include "sheet/density.h"
#include "sheet/shares.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

// A hand-built population in the bins of a fresh default world; max_dens 2
// keeps the normalisation visible in every expectation.
class Density : public brisel::test::FreshWorld {
protected:
    void SetUp() override {
        FreshWorld::SetUp();
        max_dens = 2.0f;
    }

    static void clear() {
        for (_particle* q : particles) sheet::destroyParticle(q);
        particles.clear();
        sort->sort(particles, 0);
    }
    static _particle* add(float x, float y, signed char type = FLUID, float mass = 1.0f) {
        _particle* q = new _particle();
        q->pos[0] = x;
        q->pos[1] = y;
        q->type = type;
        q->mass = mass;
        q->avg_pos[0] = q->avg_pos[1] = -7.0f;  // marks "never written"
        particles.push_back(q);
        return q;
    }
    static void run() {
        sort->sort(particles, 0);
        compute_average_position_density();
    }
};

TEST_F(Density, WallParticleReadsOneAndKeepsItsSmoothedPosition) {
    _particle* wall = add(0.5f, 0.5f, WALL);
    add(0.505f, 0.5f);
    add(0.5f, 0.505f);
    run();
    EXPECT_EQ(wall->dens, 1.0f);
    EXPECT_EQ(wall->avg_pos[0], -7.0f);
    EXPECT_EQ(wall->avg_pos[1], -7.0f);
}

TEST_F(Density, WallNeighboursNeitherAddDensityNorPull) {
    _particle* q = add(0.5f, 0.5f);
    add(0.51f, 0.5f, WALL);
    add(0.5f, 0.49f, WALL);
    run();
    // Alone among liquid: W is its own mass, avg_pos its own position.
    EXPECT_FLOAT_EQ(q->dens, 1.0f / 2.0f);
    EXPECT_FLOAT_EQ(q->avg_pos[0], 0.5f);
    EXPECT_FLOAT_EQ(q->avg_pos[1], 0.5f);
}

// A neighbour 0.01 away weighs 1 - 0.0001 / 0.0025 = 0.96 times its mass.
TEST_F(Density, NeighbourCountsWithItsMass) {
    for (float m : {1.0f, 1.0f / 3.0f}) {
        clear();
        _particle* q = add(0.5f, 0.5f);
        add(0.51f, 0.5f, FLUID, m);
        run();
        EXPECT_NEAR(q->dens, (1.0f + 0.96f * m) / 2.0f, 1e-5) << "mass " << m;
    }
}

// Only the 3 x 3 cells around the particle are gathered: a liquid particle
// 0.03 away (inside the kernel) but two cells over is not counted; neither
// is one at 0.05 in the next-but-one cell.
TEST_F(Density, NeighboursOutsideTheThreeByThreeCellsAreIgnored) {
    _particle* q = add(0.501f, 0.501f);  // cell (20, 20)
    add(0.471f, 0.501f);                 // cell 18 along x
    add(0.501f, 0.551f);                 // cell 22 along y
    run();
    EXPECT_FLOAT_EQ(q->dens, 0.5f);
}

// Two equal particles a distance dist apart each move 0.2 dist w / (1 + w)
// toward the other.
TEST_F(Density, PairPullsEachOtherAFifthOfTheWayToTheirMean) {
    const float dist = 0.02f;
    _particle* a = add(0.5f, 0.5f);
    _particle* b = add(0.5f + dist, 0.5f);
    run();
    const double w = 1.0 - double(dist) * dist / 0.0025;
    const double shift = 0.2 * dist * w / (1.0 + w);
    EXPECT_NEAR(a->avg_pos[0], 0.5 + shift, 1e-6);
    EXPECT_NEAR(b->avg_pos[0], 0.5 + dist - shift, 1e-6);
    EXPECT_FLOAT_EQ(a->avg_pos[1], 0.5f);
    EXPECT_NEAR(a->dens, (1.0 + w) / 2.0, 1e-6);
}

TEST_F(Density, ZeroWeightKeepsThePreviousSmoothedPosition) {
    // A massless liquid particle with no neighbours gathers W = 0.
    _particle* q = add(0.3f, 0.3f, FLUID, 0.0f);
    run();
    EXPECT_EQ(q->dens, 0.0f);
    EXPECT_EQ(q->avg_pos[0], -7.0f);
}

// The calibration lattice measured against its own maximum: at most 1
// everywhere, exactly 1 at the densest particle, which sits inside.
TEST_F(Density, CalibrationLatticeReadsOneAtItsDensest) {
    for (int k = 0; k < 100; ++k) add(float((k % 10 + 0.5) * 0.0125), float((k / 10 + 0.5) * 0.0125));
    max_dens = 1.0f;
    run();
    float largest = 0.0f;
    for (const _particle* q : particles) largest = std::max(largest, q->dens);
    max_dens = largest;
    run();
    float top = 0.0f;
    for (const _particle* q : particles) {
        EXPECT_LE(q->dens, 1.0f);
        top = std::max(top, q->dens);
    }
    EXPECT_EQ(top, 1.0f);
    EXPECT_NEAR(largest, 21.875f, 1e-4);
    // The corner particle sees only a quarter of a full neighbourhood.
    EXPECT_LT(particles[0]->dens, 0.5f);
}

// The pass walks the particles of one cell together over copied bins; each
// result must still be the plain walk over the bins' lists, bit for bit: a
// crowded cloud (up to a dozen particles a cell, so cells hold several
// batches), uneven masses, walls among the liquid, particles moved to
// another cell after the bins were filled, and one off the grid.
TEST_F(Density, EveryResultIsThePlainWalkOverTheBins) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> place(0.4f, 0.6f), mass(0.2f, 1.5f);
    for (int k = 0; k < 600; ++k) add(place(random), place(random), k % 9 == 0 ? WALL : FLUID, mass(random));
    sort->sort(particles, 0);
    for (int k = 0; k < 600; k += 37) particles[k]->pos[0] += 0.03f;
    particles[5]->pos[0] = 1.2f;

    // The walk, written out over the bins.
    const float radius = 2.0f / sort->n;
    std::vector<float> dens, avg;
    for (const _particle* q : particles) {
        const float px = q->pos[0], py = q->pos[1];
        float W = 0.0f, Sx = 0.0f, Sy = 0.0f;
        sort->visitNeigboringParticles_cell(sort->cellIndex(px), sort->cellIndex(py), 1, 1, [&](const _particle* o) {
            if (o->type == WALL) return;
            const float ox = o->pos[0] - px, oy = o->pos[1] - py;
            const float w = kernel::smooth_kernel(ox * ox + oy * oy, radius) * o->mass;
            W += w;
            Sx += w * o->pos[0];
            Sy += w * o->pos[1];
        });
        dens.push_back(q->type == WALL ? 1.0f : W / max_dens);
        avg.push_back(q->type == WALL || W == 0.0f ? q->avg_pos[0]
                                                   : static_cast<float>((Sx * 0.2f) / W + px * (1.0 - 0.2f)));
        avg.push_back(q->type == WALL || W == 0.0f ? q->avg_pos[1]
                                                   : static_cast<float>((Sy * 0.2f) / W + py * (1.0 - 0.2f)));
    }
    const auto bits = [](float v) {
        std::uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        brisel::test::setThreads(threads);
        compute_average_position_density();
        int differing = 0;
        for (std::size_t k = 0; k < particles.size(); ++k) {
            const _particle* q = particles[k];
            differing += bits(q->dens) != bits(dens[k]) || bits(q->avg_pos[0]) != bits(avg[2 * k]) ||
                         bits(q->avg_pos[1]) != bits(avg[2 * k + 1]);
        }
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
