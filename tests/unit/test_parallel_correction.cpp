// The correction of a large population on several threads gives exactly
// what one thread gives: the copies it works on are filled column by column
// and its movers come in bin order (list order on one thread; the lattice
// below is listed row by row, so the two orders differ), and neither may
// change an item, an order, a finiteness check or which random number a
// coincident pair takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/particle.h"
#include "sim/world.h"
#include "bins/sorter.h"
#include "sheet/corrector.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

using brisel::test::setThreads;

enum class Fault { none, liquid_velocity, wall_mass, coincident };

// Positions, velocities and scratch of every particle after one correction
// of the same crowded population, as raw bits.
std::vector<std::uint32_t> correctOnce(int threads, Fault fault, bool correct = true) {
    constexpr int n = 256;
    // A jittered lattice closer than the radius, so every particle has
    // neighbours to spring from, but none so close that the correction
    // draws random offsets, unless asked for coincident pairs: then the
    // draws must come in the order one thread takes them.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> jitter(-0.0003f, 0.0003f), v(-1.0f, 1.0f);
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
    for (int k = 0; k < 300 * 130; ++k) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = 0.1f + 0.0015f * static_cast<float>(k % 300) + jitter(random);
        q->pos[1] = 0.05f + 0.0015f * static_cast<float>(k / 300) + jitter(random);
        q->vel[0] = v(random);
        q->vel[1] = v(random);
        q->type = k % 17 == 0 ? WALL : FLUID;
        q->normal[0] = 0.0f;
        q->normal[1] = 1.0f;
        q->mass = 1.0f;
        list.push_back(q);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (fault == Fault::liquid_velocity) list[30001]->vel[0] = nan;
    if (fault == Fault::wall_mass) list[17 * 1000]->mass = nan;
    if (fault == Fault::coincident)
        for (int k = 1; k < static_cast<int>(list.size()); k += 97)
            for (int a = 0; a < 2; ++a) list[k]->pos[a] = list[k - 1]->pos[a];
    setThreads(threads);
    brisel::World w(n);
    sorter bins(n);
    if (correct) corrector::correct(w, &bins, list, 0.006f, 0.5f / n);
    setThreads(1);
    std::vector<std::uint32_t> bits;
    for (const _particle* q : list)
        for (float f : {q->pos[0], q->pos[1], q->vel[0], q->vel[1], q->tmp[0], q->tmp[1], q->tmp[2], q->tmp[3]}) {
            std::uint32_t b;
            std::memcpy(&b, &f, sizeof b);
            bits.push_back(b);
        }
    return bits;
}

}  // namespace

TEST(ParallelCorrection, ManyThreadsCorrectAsOneDoes) {
    for (Fault fault : {Fault::none, Fault::liquid_velocity, Fault::wall_mass, Fault::coincident}) {
        SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)));
        const std::vector<std::uint32_t> one = correctOnce(1, fault);
        // The population is crowded enough for the correction to move it.
        ASSERT_FALSE(one == correctOnce(1, fault, false));
        for (int threads : {3, 8}) EXPECT_TRUE(correctOnce(threads, fault) == one) << threads << " threads";
    }
}
