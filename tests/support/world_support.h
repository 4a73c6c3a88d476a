// What the tests share about worlds: a fresh default world per test, hand
// placed particles, and the figures tests check (mass, counts, state bits).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "sim/flip2d.h"
#include "sim/world.h"
#include "bins/sorter.h"
#include "legacy/default_world.h"

namespace brisel {
namespace test {

inline void setThreads(int threads) {
#ifdef _OPENMP
    omp_set_num_threads(threads);
#else
    (void)threads;
#endif
}

inline int maxThreads() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

// Every test of a fixture derived from this one starts on a new default
// world (no particles, the program's switches, the random stream from its
// start) and leaves the thread count as it found it.
class FreshWorld : public ::testing::Test {
protected:
    void SetUp() override {
        threads_ = maxThreads();
        renewDefaultWorld();
    }
    void TearDown() override {
        flip2d::setDrawHook(nullptr);
        flip2d::setStageHook(nullptr);
        renewDefaultWorld();
        setThreads(threads_);
    }

private:
    int threads_ = 1;
};

// A liquid (or wall) particle of unit mass holding its own share, joined to
// the world like a scene particle.
inline _particle* addParticle(World& w, float x, float y, signed char type = FLUID, float mass = 1.0f) {
    _particle* q = w.adopt(w.pool.create());
    q->pos[0] = q->avg_pos[0] = x;
    q->pos[1] = q->avg_pos[1] = y;
    q->type = type;
    q->mass = mass;
    q->dens = 1.0f;
    q->mass_list.push_back({mass, q});
    w.particles.push_back(q);
    return q;
}

// A particle record made by hand at (x, y), outside any world, for fixtures
// that bin and step lists of their own: no share, no serial; the fixture
// sets the fields its pass reads and frees it with sheet::destroyParticle.
inline _particle* handMade(float x, float y, signed char type = FLUID) {
    _particle* q = new _particle();
    q->pos[0] = x;
    q->pos[1] = y;
    q->type = type;
    return q;
}

// The sum of every liquid particle's shares, in double.
inline double liquidMass(const World& w) {
    double total = 0.0;
    for (const _particle* q : w.particles)
        if (q->type == FLUID)
            for (const _mass& share : q->mass_list) total += share.m;
    return total;
}

inline std::size_t countOf(const World& w, bool seeded) {
    std::size_t count = 0;
    for (const _particle* q : w.particles) count += q->type == FLUID && (q->gen != 0) == seeded;
    return count;
}
inline std::size_t seededCount(const World& w) { return countOf(w, true); }
inline std::size_t originalCount(const World& w) { return countOf(w, false); }

// The bits of every particle's position, velocity, mass and generation, in
// list order: two worlds that agree here have taken the same steps.
inline std::vector<std::uint32_t> stateBits(const World& w) {
    std::vector<std::uint32_t> bits;
    for (const _particle* q : w.particles) {
        for (float f : {q->pos[0], q->pos[1], q->vel[0], q->vel[1], q->mass}) {
            std::uint32_t b;
            std::memcpy(&b, &f, sizeof b);
            bits.push_back(b);
        }
        bits.push_back(static_cast<std::uint32_t>(q->gen));
    }
    return bits;
}

// A push as the mouse gives it, just before the 1-based step `step`.
struct Drag {
    int step;
    float x, y, dx, dy;
};

// Steps `from` … `to` of a world with the pushes of each step first.
inline void runSteps(World& w, int from, int to, const std::vector<Drag>& drags = {}) {
    for (int s = from; s <= to; ++s) {
        for (const Drag& d : drags)
            if (d.step == s) flip2d::motion(w, d.x, d.y, d.dx, d.dy);
        flip2d::display(w);
    }
}

}  // namespace test
}  // namespace brisel
