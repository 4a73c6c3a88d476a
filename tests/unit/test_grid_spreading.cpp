// The surface samples and the particle-to-grid transfer are computed by
// spreading every particle onto the cells and faces around its bin. They
// must give bit for bit what the plain walks over the block queries give,
// on coarse and fine grids, on one thread and on several (where the grid is
// cut into bands of columns), and with the odd values the plain walks handle
// in their own way (NaN and infinite fields, particles outside the box,
// coincident particles, zero and negative masses).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "sim/alloc2d.h"
#include "sim/constants.h"
#include "sim/fastmath.h"
#include "sim/world.h"
#include "bins/kernel.h"
#include "transfer/mapper.h"
#include "bins/sorter.h"
#include "surface/implicit.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

using brisel::test::maxThreads;
using brisel::test::setThreads;

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// A random scene on an n x n grid, owned by the fixture: liquid particles
// in the lower half, some walls, some outside the box, some on cell edges,
// some coincident.
class Spreading : public ::testing::Test {
protected:
    void TearDown() override { setThreads(threads_); }

    _particle* add(float x, float y, signed char type) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = x;
        q->pos[1] = y;
        q->avg_pos[0] = x + 0.002f * (uniform() - 0.5f);
        q->avg_pos[1] = y + 0.002f * (uniform() - 0.5f);
        q->vel[0] = 2.0f * uniform() - 1.0f;
        q->vel[1] = 2.0f * uniform() - 1.0f;
        q->type = type;
        q->mass = 0.2f + uniform();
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
    std::vector<_particle*> liquidOnes() const {
        std::vector<_particle*> out;
        for (_particle* q : list)
            if (q->type == FLUID) out.push_back(q);
        return out;
    }
    float uniform() { return std::uniform_real_distribution<float>(0.0f, 1.0f)(gen); }

    void scene(int n, int count) {
        const float h = 1.0f / n;
        for (int k = 0; k < count; ++k) {
            const int kind = k % 10;
            float x = 1.1f * uniform() - 0.05f, y = 0.5f * uniform();
            if (kind == 1) x = h * static_cast<float>(static_cast<int>(x * n));  // on a cell edge
            if (kind == 2) y = h * static_cast<float>(static_cast<int>(y * n)) + 0.5f * h;
            add(x, y, kind == 5 ? WALL : FLUID);
            if (kind == 6) add(x, y, FLUID);  // coincident with the previous one
        }
        // Along the box's edges, where the spread reaches past the grid.
        for (float t : {0.0f, 0.5f, 1.0f}) {
            add(t, 0.0f, FLUID);
            add(0.0f, t, FLUID);
            add(t, 1.0f, FLUID);
            add(1.0f, t, FLUID);
        }
        add(1.3f, -0.2f, FLUID);
    }

    const int threads_ = maxThreads();
    std::mt19937 gen{5};
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
};

// Grids the tests run on: coarse, the scene's, and fine (several bands on
// several threads), each on one thread and on four.
struct Setting {
    int n, threads;
};
const Setting settings[] = {{16, 1}, {40, 1}, {40, 4}, {128, 4}, {256, 1}, {256, 4}};

TEST_F(Spreading, SurfaceSamplesEqualTheSurfaceFunctionAtEveryCentre) {
    for (const Setting& c : settings) {
        SCOPED_TRACE(::testing::Message() << "grid " << c.n << ", threads " << c.threads);
        owned.clear();
        list.clear();
        scene(c.n, c.n * c.n / 3);
        // Odd shapes: a NaN stretch (acts as the floor), a NaN axis (every
        // distance NaN, never the nearest), an infinite axis (infinite or
        // NaN distances), degenerate axes (distance 0 wherever it reaches),
        // a NaN centre (lands in the last bin).
        const std::vector<_particle*> liquid = liquidOnes();
        liquid[3]->obb.scale[0] = nan;
        liquid[7]->obb.axis[0][1] = nan;
        liquid[11]->obb.axis[1][0] = inf;
        liquid[13]->obb = _OBB();
        liquid[17]->avg_pos[1] = nan;
        setThreads(c.threads);
        sorter bins(c.n);
        bins.sort(list, 1);
        float** sampled = alloc2D<float>(c.n);
        // A world of the grid's size holding the list (which sets how many
        // threads share the work), handed back before the world goes.
        brisel::World world(c.n);
        world.particles = list;
        implicit::sampleCellCentres(world, &bins, sampled, brisel::liquid_param);
        world.particles.clear();
        int zeros = 0;
        for (int i = 0; i < c.n; ++i)
            for (int j = 0; j < c.n; ++j) {
                float centre[2] = {static_cast<float>((i + 0.5) / c.n), static_cast<float>((j + 0.5) / c.n)};
                const float expected =
                    static_cast<float>(implicit::implicit_func(&bins, centre, brisel::liquid_param));
                ASSERT_TRUE(sameBits(sampled[i][j], expected)) << i << ", " << j << ": " << sampled[i][j];
                zeros += expected == static_cast<float>(-2.5 * brisel::liquid_param / c.n);
            }
        // The degenerate shape makes some centres sit at distance 0.
        EXPECT_GT(zeros, 0);
        free2D(sampled);
    }
}

// The transfer as plain loops over the block queries of every face.
void plainTransfer(const sorter& bins, float*** out, int n) {
    const auto clamp = [n](float v) {
        return static_cast<float>(std::max(0.0, std::min(static_cast<double>(n), static_cast<double>(v))));
    };
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            for (int a = 0; a < 2; ++a) {
                if ((a == 0 && j == n) || (a == 1 && i == n)) continue;
                const sorter::list c = a == 0 ? bins.getNeigboringParticles_wall(i, j, 1, 2)
                                              : bins.getNeigboringParticles_wall(i, j, 2, 1);
                const float sx = a == 0 ? static_cast<float>(i) : static_cast<float>(i + 0.5);
                const float sy = a == 0 ? static_cast<float>(j + 0.5) : static_cast<float>(j);
                float W = 0.0f, S = 0.0f;
                for (const _particle* q : c) {
                    if (q->type != FLUID) continue;
                    const float ex = clamp(q->pos[0] * n) - sx, ey = clamp(q->pos[1] * n) - sy;
                    const float w = kernel::sharp_kernel(ex * ex + ey * ey, 1.4f) * q->mass;
                    W += w;
                    S += w * q->vel[a];
                }
                out[a][i][j] = W != 0.0f ? S / W : 0.0f;
            }
}

TEST_F(Spreading, TransferEqualsThePlainLoopsOnEveryFace) {
    struct Odd {
        const char* name;
        void (*apply)(_particle*);
        bool reaches_faces;  // some face value is NaN afterwards
    };
    const Odd odds[] = {
        {"all finite", [](_particle*) {}, false},
        {"zero and negative masses", [](_particle* q) { q->mass = q->vel[0] > 0 ? 0.0f : -0.5f; }, false},
        {"NaN velocity", [](_particle* q) { q->vel[1] = nan; }, true},
        {"infinite mass", [](_particle* q) { q->mass = inf; }, true},
        {"NaN position", [](_particle* q) { q->pos[0] = nan; }, false},
    };
    for (const Setting& c : settings)
        for (const Odd& odd : odds) {
            SCOPED_TRACE(::testing::Message() << "grid " << c.n << ", threads " << c.threads << ", " << odd.name);
            owned.clear();
            list.clear();
            scene(c.n, c.n * c.n / 2);
            const std::vector<_particle*> liquid = liquidOnes();
            for (std::size_t k = 20; k < liquid.size(); k += liquid.size() / 3) odd.apply(liquid[k]);
            setThreads(c.threads);
            sorter bins(c.n);
            bins.sort(list, 0);
            float** got[2] = {alloc2D<float>(c.n + 1), alloc2D<float>(c.n + 1)};
            float** expected[2] = {alloc2D<float>(c.n + 1), alloc2D<float>(c.n + 1)};
            for (int a = 0; a < 2; ++a)
                for (int i = 0; i <= c.n; ++i)
                    for (int j = 0; j <= c.n; ++j) got[a][i][j] = expected[a][i][j] = 99.0f;
            plainTransfer(bins, expected, c.n);
            mapper::mapP2G(&bins, list, got, c.n);
            int nan_faces = 0, moving = 0;
            for (int i = 0; i <= c.n; ++i)
                for (int j = 0; j <= c.n; ++j)
                    for (int a = 0; a < 2; ++a) {
                        if ((a == 0 && j == c.n) || (a == 1 && i == c.n)) continue;
                        ASSERT_TRUE(sameBits(got[a][i][j], expected[a][i][j]))
                            << (a == 0 ? "x" : "y") << "-face " << i << ", " << j << ": " << got[a][i][j]
                            << " vs " << expected[a][i][j];
                        nan_faces += std::isnan(got[a][i][j]);
                        moving += got[a][i][j] != 0.0f;
                    }
            EXPECT_EQ(nan_faces > 0, odd.reaches_faces);
            EXPECT_GT(moving, c.n);
            for (float** g : got) free2D(g);
            for (float** g : expected) free2D(g);
        }
}

// Particles where the kernel turns: on a face's sample point (the floor of
// the squared distance), just off it (below the floor), and about the
// kernel's radius away (the weight just above and at 0).
TEST_F(Spreading, TransferAtTheKernelsEdges) {
    const int n = 40;
    const float cell = 1.0f / n;
    // The x-face (20, 10) samples at (20, 10.5) in cells.
    const float fx = 20.0f * cell, fy = 10.5f * cell;
    const float offsets[][2] = {{0, 0}, {1e-4f, 0}, {0, -2e-3f}, {1.4f, 0}, {0, 1.4f}, {-1.3999f, 0},
                                {0.99f, 0.99f}, {-0.98995f, 0.98995f}, {1.4001f, 0}};
    for (const auto& o : offsets) add(fx + o[0] * cell, fy + o[1] * cell, FLUID);
    sorter bins(n);
    bins.sort(list, 0);
    float** got[2] = {alloc2D<float>(n + 1), alloc2D<float>(n + 1)};
    float** expected[2] = {alloc2D<float>(n + 1), alloc2D<float>(n + 1)};
    plainTransfer(bins, expected, n);
    mapper::mapP2G(&bins, list, got, n);
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j < n; ++j) {
            ASSERT_TRUE(sameBits(got[0][i][j], expected[0][i][j])) << "x-face " << i << ", " << j;
            ASSERT_TRUE(sameBits(got[1][j][i], expected[1][j][i])) << "y-face " << j << ", " << i;
        }
    EXPECT_NE(got[0][20][10], 0.0f);
    for (float** g : got) free2D(g);
    for (float** g : expected) free2D(g);
}

}  // namespace
