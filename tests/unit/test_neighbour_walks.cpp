// The fast neighbour walks must see exactly what the block queries return,
// in the same order, and the passes built on them must give bit-identical
// results to the straightforward loops over the queries: every sum in the
// same order, and the neighbours they leave out adding exactly nothing.
#include <gtest/gtest.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "sim/world.h"
#include "sim/alloc2d.h"
#include "sim/constants.h"
#include "sim/fastmath.h"
#include "bins/kernel.h"
#include "transfer/mapper.h"
#include "bins/packed_bins.h"
#include "bins/sorter.h"
#include "surface/implicit.h"
#include "sheet/corrector.h"
#include "sheet/obb.h"
#include "legacy/default_world.h"

using brisel::N;
using brisel::NF;

namespace {

// Bins of the file's own, never freed, like the program's.
sorter& bins() {
    static sorter* b = new sorter(N);
    return *b;
}

float*** faceGrids() {
    static float*** g = new float**[2]{alloc2D<float>(NF), alloc2D<float>(NF)};
    return g;
}

// Random scenes: liquid and wall particles, some outside the unit square,
// some exactly on cell edges or half a cell from them (where the skipped
// cells of the correction and the transfer begin), a few coincident pairs.
class Walks : public ::testing::Test {
protected:
    _particle* add(float x, float y, signed char type) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = x;
        q->pos[1] = y;
        q->avg_pos[0] = x + 0.001f * uniform();
        q->avg_pos[1] = y - 0.001f * uniform();
        q->vel[0] = uniform() - 0.5f;
        q->vel[1] = uniform() - 0.5f;
        q->normal[0] = type == WALL ? 0.6f : 0.0f;
        q->normal[1] = type == WALL ? -0.8f : 0.0f;
        q->type = type;
        q->mass = 0.3f + uniform();
        const float angle = 6.2831853f * uniform();
        q->obb.axis[0][0] = std::cos(angle);
        q->obb.axis[0][1] = std::sin(angle);
        q->obb.axis[1][0] = -std::sin(angle);
        q->obb.axis[1][1] = std::cos(angle);
        q->obb.scale[0] = 3.0f * uniform();
        q->obb.scale[1] = 12.0f * uniform();
        list.push_back(q);
        return q;
    }
    float uniform() { return std::uniform_real_distribution<float>(0.0f, 1.0f)(gen); }

    void scene(int count) {
        const float h = 1.0f / N;
        for (int k = 0; k < count; ++k) {
            const int kind = k % 10;
            float x = uniform(), y = 0.3f * uniform() + 0.1f;
            if (kind == 1) x = h * static_cast<float>(static_cast<int>(x * N));  // on a cell edge
            if (kind == 2) x = h * static_cast<float>(static_cast<int>(x * N)) + 0.5f * h;  // re from both edges
            if (kind == 3) y = h * static_cast<float>(static_cast<int>(y * N)) + brisel::half_cell;
            if (kind == 4) x = -0.01f;  // outside, clamped into the border cells
            add(x, y, kind == 5 ? WALL : FLUID);
            if (kind == 6) add(x, y, FLUID);  // coincident with the previous one
        }
        bins().sort(list, 0);
    }

    std::mt19937 gen{11};
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
};

TEST_F(Walks, VisitorsAndPackedBinsWalkExactlyTheQueries) {
    scene(900);
    packed_bins<const _particle*> liquid;
    liquid.fill(
        bins(), [](const _particle* q) { return q->type == FLUID; }, [](const _particle* q) { return q; });
    struct Query {
        int i, j, w, h;
    } queries[] = {{0, 0, 1, 1}, {20, 5, 1, 1}, {39, 39, 2, 2}, {7, 8, 0, 0}, {3, 4, 2, 1}, {40, 6, 1, 2}, {0, 12, 2, 0}};
    for (const Query& c : queries) {
        for (int kind = 0; kind < 2; ++kind) {
            const sorter::list expected = kind == 0 ? bins().getNeigboringParticles_cell(c.i, c.j, c.w, c.h)
                                                    : bins().getNeigboringParticles_wall(c.i, c.j, c.w, c.h);
            sorter::list visited, packed;
            const auto collect = [&](_particle* q) { visited.push_back(q); };
            const auto collectPacked = [&](const _particle* q) { packed.push_back(const_cast<_particle*>(q)); };
            if (kind == 0) {
                bins().visitNeigboringParticles_cell(c.i, c.j, c.w, c.h, collect);
                liquid.visit_cell(c.i, c.j, c.w, c.h, collectPacked);
            } else {
                bins().visitNeigboringParticles_wall(c.i, c.j, c.w, c.h, collect);
                liquid.visit_wall(c.i, c.j, c.w, c.h, collectPacked);
            }
            EXPECT_EQ(visited, expected) << kind << " at " << c.i << ", " << c.j;
            sorter::list liquid_only;
            for (_particle* q : expected)
                if (q->type == FLUID) liquid_only.push_back(q);
            EXPECT_EQ(packed, liquid_only) << kind << " at " << c.i << ", " << c.j;
        }
    }
    // A visitor returning true ends the walk at that particle.
    const sorter::list block = bins().getNeigboringParticles_cell(20, 5, 1, 1);
    ASSERT_GT(block.size(), 3u);
    std::size_t seen = 0;
    bins().visitNeigboringParticles_cell(20, 5, 1, 1, [&](const _particle*) { return ++seen == 3; });
    EXPECT_EQ(seen, 3u);
}

// The transfer as a plain loop over the candidate lists.
void referenceP2G(float*** out) {
    const float reach = 1.4f;
    auto clamp = [](float v) { return static_cast<float>(std::max(0.0, std::min(static_cast<double>(N), static_cast<double>(v)))); };
    for (int k = 0; k < NF * NF; ++k) {
        const int i = k % NF, j = k / NF;
        for (int a = 0; a < 2; ++a) {
            if ((a == 0 && j == N) || (a == 1 && i == N)) continue;
            const sorter::list c = a == 0 ? bins().getNeigboringParticles_wall(i, j, 1, 2)
                                          : bins().getNeigboringParticles_wall(i, j, 2, 1);
            const float sx = a == 0 ? static_cast<float>(i) : static_cast<float>(i + 0.5);
            const float sy = a == 0 ? static_cast<float>(j + 0.5) : static_cast<float>(j);
            float W = 0.0f, S = 0.0f;
            for (const _particle* q : c) {
                if (q->type != FLUID) continue;
                const float ex = clamp(q->pos[0] * N) - sx, ey = clamp(q->pos[1] * N) - sy;
                const float w = kernel::sharp_kernel(ex * ex + ey * ey, reach) * q->mass;
                W += w;
                S += w * q->vel[a];
            }
            out[a][i][j] = W != 0.0f ? S / W : 0.0f;
        }
    }
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Walks, TransferMatchesThePlainLoopBitForBit) {
    scene(1200);
    float*** u = faceGrids();
    float** expected[2] = {alloc2D<float>(NF), alloc2D<float>(NF)};
    for (int round = 0; round < 2; ++round) {
        // The second round has a NaN velocity, which must reach its faces as
        // before: nothing is skipped then.
        if (round == 1) list[17]->vel[0] = std::numeric_limits<float>::quiet_NaN();
        referenceP2G(expected);
        mapper::mapP2G(&bins(), list, u, N);
        int nan_faces = 0;
        for (int i = 0; i < NF; ++i)
            for (int j = 0; j < N; ++j) {
                ASSERT_TRUE(sameBits(u[0][i][j], expected[0][i][j])) << round << " x-face " << i << ", " << j;
                ASSERT_TRUE(sameBits(u[1][j][i], expected[1][j][i])) << round << " y-face " << j << ", " << i;
                nan_faces += std::isnan(u[0][i][j]);
            }
        EXPECT_EQ(nan_faces > 0, round == 1);
    }
    for (float** g : expected) {
        for (int i = 0; i < NF; ++i) delete[] g[i];
        delete[] g;
    }
}

// The correction as plain loops over the 3 x 3 queries.
void referenceCorrect(std::vector<_particle*>& list, float dt, float re) {
    bins().sort(list, 0);
    for (_particle* p : list) {
        if (p->type != FLUID) continue;
        float D[2] = {0.0f, 0.0f};
        for (const _particle* q : bins().getNeigboringParticles_cell(bins().cellIndex(p->pos[0]), bins().cellIndex(p->pos[1]), 1, 1)) {
            if (q == p) continue;
            const float ex = p->pos[0] - q->pos[0], ey = p->pos[1] - q->pos[1];
            const float d = brisel::length(ex, ey);
            const float w = kernel::smooth_kernel(d * d, re);
            if (d > 0.1 * re) {
                const float s = 50.0f * q->mass * w;
                D[0] += ex * s / d * re;
                D[1] += ey * s / d * re;
            } else if (q->type == FLUID) {
                D[0] += (brisel::defaultWorld().random.next() % 101 - 50) * (re * 0.01 / dt) / 50;
                D[1] += (brisel::defaultWorld().random.next() % 101 - 50) * (re * 0.01 / dt) / 50;
            } else {
                D[0] += q->normal[0] * (re * 0.05 / dt);
                D[1] += q->normal[1] * (re * 0.05 / dt);
            }
        }
        // Moves never leave the unit square.
        const auto inTank = [](float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; };
        p->tmp[0] = inTank(p->pos[0] + dt * D[0]);
        p->tmp[1] = inTank(p->pos[1] + dt * D[1]);
    }
    for (_particle* p : list) {
        if (p->type != FLUID) continue;
        float v[2] = {0.0f, 0.0f}, W = 0.0f;
        for (const _particle* q : bins().getNeigboringParticles_cell(bins().cellIndex(p->tmp[0]), bins().cellIndex(p->tmp[1]), 1, 1)) {
            if (q->type != FLUID) continue;
            const float ex = p->tmp[0] - q->pos[0], ey = p->tmp[1] - q->pos[1];
            const float w = kernel::sharp_kernel(ex * ex + ey * ey, re) * q->mass;
            v[0] += w * q->vel[0];
            v[1] += w * q->vel[1];
            W += w;
        }
        p->tmp[2] = W != 0.0f ? v[0] / W : p->vel[0];
        p->tmp[3] = W != 0.0f ? v[1] / W : p->vel[1];
    }
    for (_particle* p : list) {
        if (p->type != FLUID) continue;
        p->pos[0] = p->tmp[0];
        p->pos[1] = p->tmp[1];
        p->vel[0] = p->tmp[2];
        p->vel[1] = p->tmp[3];
    }
}

TEST_F(Walks, CorrectionMatchesThePlainLoopsBitForBit) {
    scene(1200);
    // The same scene twice: one copy corrected by the program, one by the
    // plain loops, from the same rand() state (one thread, so the jitter
    // draws come in list order).
    std::vector<std::unique_ptr<_particle>> copies;
    std::vector<_particle*> twin;
    for (const _particle* q : list) {
        copies.push_back(std::make_unique<_particle>(*q));
        twin.push_back(copies.back().get());
    }
#ifdef _OPENMP
    const int saved_threads = omp_get_max_threads();
    omp_set_num_threads(1);
#endif
    for (int round = 0; round < 3; ++round) {
        brisel::defaultWorld().random.seed(5 + round);
        referenceCorrect(twin, brisel::dt, brisel::half_cell);
        brisel::defaultWorld().random.seed(5 + round);
        corrector::correct(&bins(), list, brisel::dt, brisel::half_cell);
        for (std::size_t k = 0; k < list.size(); ++k)
            for (int a = 0; a < 2; ++a) {
                EXPECT_TRUE(sameBits(list[k]->pos[a], twin[k]->pos[a])) << "round " << round << " particle " << k;
                EXPECT_TRUE(sameBits(list[k]->vel[a], twin[k]->vel[a])) << "round " << round << " particle " << k;
            }
    }
#ifdef _OPENMP
    omp_set_num_threads(saved_threads);
#endif
}

// Corrects `list` and a copy of it by the plain loops, `rounds` times from
// the same random state on one thread (the jitter draws in list order), and
// expects the same bits in every position and velocity.
void expectCorrectionAsPlainLoops(std::vector<_particle*>& list, int rounds, const char* what) {
    std::vector<std::unique_ptr<_particle>> copies;
    std::vector<_particle*> twin;
    for (const _particle* q : list) {
        copies.push_back(std::make_unique<_particle>(*q));
        twin.push_back(copies.back().get());
    }
#ifdef _OPENMP
    const int saved_threads = omp_get_max_threads();
    omp_set_num_threads(1);
#endif
    for (int round = 0; round < rounds; ++round) {
        brisel::defaultWorld().random.seed(17 + round);
        referenceCorrect(twin, brisel::dt, brisel::half_cell);
        brisel::defaultWorld().random.seed(17 + round);
        corrector::correct(&bins(), list, brisel::dt, brisel::half_cell);
        int differing = 0;
        for (std::size_t k = 0; k < list.size(); ++k)
            for (int a = 0; a < 2; ++a)
                differing += !sameBits(list[k]->pos[a], twin[k]->pos[a]) + !sameBits(list[k]->vel[a], twin[k]->vel[a]);
        EXPECT_EQ(differing, 0) << what << ", round " << round;
    }
#ifdef _OPENMP
    omp_set_num_threads(saved_threads);
#endif
}

// The cases where the correction's shortcuts could part from the plain
// loops: neighbours at the radius and a few float steps either side of it
// (where the float sweep and the tests in double and float meet); values
// that are not finite, where nothing may be skipped; and one crowded cell
// whose hundreds of neighbours in reach per particle overflow every list of
// kept neighbours many times, coincident ones among them (jitter draws).
TEST_F(Walks, CorrectionMatchesThePlainLoopsAtItsEdges) {
    const float re = brisel::half_cell;
    struct Case {
        const char* what;
        int extra;  // what is added to a random scene of 600
    } cases[] = {{"radius", 0}, {"nan mass", 1}, {"infinite velocity", 2}, {"crowded cell", 3}};
    for (const Case& c : cases) {
        owned.clear();
        list.clear();
        scene(600);
        if (c.extra == 0) {
            for (int k = 0; k < 60; ++k) {
                const _particle* centre = list[static_cast<std::size_t>(k) * 9];
                const float angle = 0.61f * k;
                const float steps = static_cast<float>(k % 7 - 3);  // -3 … 3 float steps of re
                const float d = re * (1.0f + steps * 6e-8f);
                const float cx = centre->pos[0], cy = centre->pos[1];
                add(cx + d * std::cos(angle), cy + d * std::sin(angle), k % 5 == 0 ? WALL : FLUID);
                add(cx + (k % 2 ? d : -d), cy, FLUID);
                add(cx, cy + std::nextafter(re, k % 2 ? 1.0f : 0.0f), FLUID);
            }
        } else if (c.extra == 1) {
            list[40]->mass = std::numeric_limits<float>::quiet_NaN();
        } else if (c.extra == 2) {
            _particle* q = *std::find_if(list.begin() + 41, list.end(), [](const _particle* o) { return o->type == FLUID; });
            q->vel[1] = std::numeric_limits<float>::infinity();
        } else {
            const float x = 0.5f + 0.2f / N, y = 0.2f + 0.3f / N;
            for (int k = 0; k < 300; ++k) {
                const float step = 0.4f / N * static_cast<float>(k % 17) / 17.0f;
                add(x + step, y + step * static_cast<float>(k % 3) * 0.5f, k % 11 == 0 ? WALL : FLUID);
                if (k % 13 == 0) add(x + step, y, FLUID);  // coincident with one above
            }
        }
        bins().sort(list, 0);
        expectCorrectionAsPlainLoops(list, 2, c.what);
    }
}

// The shapes with the neighbours gathered by the plain query and the float
// length, among them neighbours at exactly the radius and one float step
// inside and outside it.
TEST_F(Walks, ShapesMatchThePlainGatheringBitForBit) {
    scene(900);
    const float r = 2.0f / N;
    for (int k = 0; k < 40; ++k) {
        _particle* centre = list[static_cast<std::size_t>(k) * 7];
        if (centre->type != FLUID) continue;
        const float angle = 0.37f * k;
        float d = r;
        if (k % 3 == 1) d = std::nextafter(r, 0.0f);
        if (k % 3 == 2) d = std::nextafter(r, 1.0f);
        add(centre->pos[0] + d * std::cos(angle), centre->pos[1] + d * std::sin(angle), FLUID);
        add(centre->pos[0] + d, centre->pos[1], FLUID);
    }
    for (std::size_t k = 0; k < list.size(); ++k) list[k]->dens = k % 4 == 0 ? 0.9f : 0.3f;
    bins().sort(list, 0);
    std::vector<_OBB> expected;
    for (_particle* q : list) {
        _OBB box = q->obb;
        for (int a = 0; a < 2; ++a) box.lo[a] = box.hi[a] = 0.0f;
        if (static_cast<double>(q->dens) > 0.7) {
            box = isotropicOBB(q->pos, 0.55f);
        } else if (q->type == FLUID) {
            std::vector<_particle*> kept;
            for (_particle* o : bins().getNeigboringParticles_cell(bins().cellIndex(q->pos[0]), bins().cellIndex(q->pos[1]), 2, 2))
                if (o->type == FLUID && std::hypot(o->pos[0] - q->pos[0], o->pos[1] - q->pos[1]) < r) kept.push_back(o);
            box = buildOBB(kept, q->pos, r);
        }
        expected.push_back(box);
    }
    sheet::buildOBB(nullptr, &bins(), list);
    for (std::size_t k = 0; k < list.size(); ++k)
        ASSERT_EQ(std::memcmp(&list[k]->obb, &expected[k], sizeof(_OBB)), 0) << "particle " << k;
    // buildNearbyOBB gathers the same way.
    for (std::size_t k = 1; k < list.size(); k += 4)
        if (list[k]->type == FLUID) {
            const _OBB box = buildNearbyOBB(&bins(), list[k], r);
            ASSERT_EQ(std::memcmp(&box, &expected[k], sizeof(_OBB)), 0) << "particle " << k;
        }
}

TEST_F(Walks, SurfaceSamplesEqualTheSurfaceFunctionAtEveryCentre) {
    scene(900);
    list[3]->obb.scale[0] = std::numeric_limits<float>::quiet_NaN();  // acts as the floor
    bins().sort(list, 1);
    float** sampled = alloc2D<float>(N);
    implicit::sampleCellCentres(&bins(), sampled, brisel::liquid_param);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            float centre[2] = {static_cast<float>((i + 0.5) / N), static_cast<float>((j + 0.5) / N)};
            const float expected = static_cast<float>(implicit::implicit_func(&bins(), centre, brisel::liquid_param));
            ASSERT_TRUE(sameBits(sampled[i][j], expected)) << i << ", " << j;
        }
    for (int i = 0; i < N; ++i) delete[] sampled[i];
    delete[] sampled;
}

}  // namespace
