#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "sim/particle.h"
#include "surface/mass_surface.h"
#include "legacy/default_world.h"

namespace {

// M_PI is not standard C++ (the Windows cross-compiler leaves it out in strict mode).
constexpr double pi = 3.14159265358979323846;

using mass_surface::_drop;
using mass_surface::Surface;

// Area one unit of mass stands for on an n-cell grid: half a cell squared,
// the scene's packing.
double unitArea(int n) { return 0.25 / (static_cast<double>(n) * n); }

double massArea(const std::vector<_drop>& drops, int n) {
    double mass = 0.0;
    for (const _drop& d : drops) mass += d.m;
    return mass * unitArea(n);
}

// cols x rows particles `spacing` apart, the first at (x0, y0).
void addLattice(std::vector<_drop>& drops, double x0, double y0, int cols, int rows, double spacing, float mass) {
    for (int a = 0; a < cols; ++a)
        for (int b = 0; b < rows; ++b)
            drops.push_back({static_cast<float>(x0 + a * spacing), static_cast<float>(y0 + b * spacing), mass});
}

// The scene's liquid block, scaled to an n-cell grid: 22 x 30 unit-mass
// particles half a cell apart, starting one and a quarter cells from the
// corner.
std::vector<_drop> damBreakBlock(int n) {
    std::vector<_drop> drops;
    const double cell = 1.0 / n;
    addLattice(drops, 1.25 * cell, 1.25 * cell, 22, 30, 0.5 * cell, 1.0f);
    return drops;
}

struct GridCase {
    int n;
};
class MassSurfaceBlock : public ::testing::TestWithParam<GridCase> {};

TEST_P(MassSurfaceBlock, FullMassLatticeDrawnAtItsAreaInOnePiece) {
    const int n = GetParam().n;
    const std::vector<_drop> drops = damBreakBlock(n);
    Surface s;
    mass_surface::build(s, drops, n);
    EXPECT_EQ(s.pieces, 1);
    EXPECT_NEAR(s.area / massArea(drops, n), 1.0, 0.03) << "area " << s.area;
    for (const _drop& d : drops) ASSERT_TRUE(mass_surface::contains(s, d.x, d.y));
}
INSTANTIATE_TEST_SUITE_P(Grids, MassSurfaceBlock, ::testing::Values(GridCase{40}, GridCase{64}, GridCase{80}));

// A sheet: one row of seeded particles of a third of the mass, their disks
// apart, at several spacings and angles. Drawn in one piece, not thinner
// than the mass it carries and not more than three times thicker.
struct RowCase {
    double spacing;  // in cells
    double degrees;
};
class MassSurfaceRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(MassSurfaceRow, GappedRowOfThirdMassParticlesIsOnePiece) {
    const int n = 40;
    const double cell = 1.0 / n;
    const RowCase c = GetParam();
    const double angle = c.degrees * std::acos(-1.0) / 180.0;
    std::vector<_drop> drops;
    for (int k = 0; k < 24; ++k) {
        const double t = k * c.spacing * cell;
        drops.push_back({static_cast<float>(0.3 + t * std::cos(angle)), static_cast<float>(0.4 + t * std::sin(angle)),
                         1.0f / 3.0f});
    }
    const float r = mass_surface::diskRadius(1.0f / 3.0f, n);
    ASSERT_GT(c.spacing * cell, 2.0 * r) << "the row's disks must not touch";
    Surface s;
    mass_surface::build(s, drops, n);
    EXPECT_EQ(s.pieces, 1);
    // Disks apart need bridges, one at most per gap (the samples of two
    // disks close across a diagonal may already meet).
    EXPECT_GT(s.bridges, 0);
    EXPECT_LE(s.bridges, 23);
    const double ratio = s.area / massArea(drops, n);
    EXPECT_GE(ratio, 1.0);
    EXPECT_LE(ratio, 3.0);
}
INSTANTIATE_TEST_SUITE_P(Rows, MassSurfaceRow,
                         ::testing::Values(RowCase{0.5, 0.0}, RowCase{0.5, 45.0}, RowCase{0.5, 17.0},
                                           RowCase{0.8, 0.0}, RowCase{0.8, 63.0}, RowCase{1.0, 30.0}));

// One particle alone is drawn as its disk, whatever its mass from one up
// (rows of a disk a few to many samples wide) and wherever it lies, the corners and
// sides of the square included: the disk's area, every point well inside
// its rim inside the region, every point well beyond it outside.
struct DiskCase {
    float mass;
    float x, y;
};
class MassSurfaceDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(MassSurfaceDisk, LoneParticleDrawnAsItsDisk) {
    const int n = 40;
    const DiskCase c = GetParam();
    const double r = mass_surface::diskRadius(c.mass, n);
    Surface s;
    mass_surface::build(s, std::vector<_drop>{{c.x, c.y, c.mass}}, n);
    EXPECT_EQ(s.pieces, 1);
    // The part of the disk inside the unit square, on a fine lattice.
    const double h = 1.0 / (n * mass_surface::fine);
    long in_square = 0, lattice = 0;
    for (double y = c.y - r; y <= c.y + r; y += h / 16)
        for (double x = c.x - r; x <= c.x + r; x += h / 16) {
            const bool in_disk = std::hypot(x - c.x, y - c.y) <= r;
            lattice += in_disk;
            in_square += in_disk && x >= 0 && x <= 1 && y >= 0 && y <= 1;
        }
    const double disk_area = pi * r * r * in_square / lattice;
    // Corners cut by straight lines lose a little of a disk this small.
    EXPECT_NEAR(s.area / disk_area, 1.0, 0.08) << "area " << s.area << " against " << disk_area;
    for (int k = 0; k < 16; ++k) {
        const double angle = k * pi / 8;
        const double inner_x = c.x + (r - 1.5 * h) * std::cos(angle), inner_y = c.y + (r - 1.5 * h) * std::sin(angle);
        const double outer_x = c.x + (r + 1.5 * h) * std::cos(angle), outer_y = c.y + (r + 1.5 * h) * std::sin(angle);
        if (inner_x >= 0 && inner_x <= 1 && inner_y >= 0 && inner_y <= 1) {
            EXPECT_TRUE(mass_surface::contains(s, static_cast<float>(inner_x), static_cast<float>(inner_y))) << k;
        }
        if (outer_x >= 0 && outer_x <= 1 && outer_y >= 0 && outer_y <= 1) {
            EXPECT_FALSE(mass_surface::contains(s, static_cast<float>(outer_x), static_cast<float>(outer_y))) << k;
        }
    }
    EXPECT_TRUE(mass_surface::contains(s, c.x, c.y));
}
INSTANTIATE_TEST_SUITE_P(Disks, MassSurfaceDisk,
                         ::testing::Values(DiskCase{1.0f, 0.5f, 0.5f}, DiskCase{2.0f, 0.5f, 0.5f},
                                           DiskCase{4.0f, 0.5f, 0.5f}, DiskCase{9.0f, 0.41f, 0.63f},
                                           DiskCase{1.0f, 1.0f, 1.0f}, DiskCase{9.0f, 1.0f, 1.0f},
                                           DiskCase{4.0f, 0.995f, 0.5f}, DiskCase{4.0f, 0.3f, 0.0f},
                                           DiskCase{1.0f, 0.0f, 0.998f}));

// Two particles a gap apart that only a bridge spans, at angles from flat
// to upright and along the square's sides: the bridge covers the segment
// between them and half its thickness either side of it.
struct BridgeCase {
    float x, y;
    double degrees;
};
class MassSurfaceBridge : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(MassSurfaceBridge, BridgeCoversTheSegment) {
    const int n = 40;
    const BridgeCase c = GetParam();
    const double gap = 0.04, angle = c.degrees * pi / 180.0;
    const float qx = static_cast<float>(c.x + gap * std::cos(angle)), qy = static_cast<float>(c.y + gap * std::sin(angle));
    Surface s;
    mass_surface::build(s, std::vector<_drop>{{c.x, c.y, 1.0f}, {qx, qy, 1.0f}}, n);
    EXPECT_EQ(s.bridges, 1);
    EXPECT_EQ(s.pieces, 1);
    // The bridge between disks of one mass is half a disk's radius thick on
    // either side of its axis.
    const double off = 0.25 * mass_surface::diskRadius(1.0f, n);
    for (int k = 0; k <= 32; ++k) {
        const double x = c.x + (qx - c.x) * k / 32.0, y = c.y + (qy - c.y) * k / 32.0;
        for (const double side : {-off, 0.0, off}) {
            const double px = x - side * std::sin(angle), py = y + side * std::cos(angle);
            if (px < 0 || px > 1 || py < 0 || py > 1) continue;
            EXPECT_TRUE(mass_surface::contains(s, static_cast<float>(px), static_cast<float>(py)))
                << "point " << k << " of the segment, " << side << " to its side";
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Bridges, MassSurfaceBridge,
                         ::testing::Values(BridgeCase{0.3f, 0.4f, 0.0}, BridgeCase{0.3f, 0.4f, 90.0},
                                           BridgeCase{0.3f, 0.4f, 45.0}, BridgeCase{0.3f, 0.4f, 7.0},
                                           BridgeCase{0.3f, 0.4f, 83.0}, BridgeCase{0.3f, 0.4f, 151.0},
                                           BridgeCase{0.3f, 0.0f, 0.0}, BridgeCase{1.0f, 0.5f, 90.0},
                                           BridgeCase{0.955f, 0.996f, 0.0}, BridgeCase{0.99f, 0.99f, 210.0}));

// Two square drops of 4 x 4 unit-mass particles whose nearest particles are
// `apart` apart: bridged up to two cells, never beyond.
struct DropsCase {
    double apart;
    int pieces;
};
class MassSurfaceDrops : public ::testing::TestWithParam<DropsCase> {};

TEST_P(MassSurfaceDrops, DropsAreJoinedOnlyWithinTwoCells) {
    const int n = 40;
    const double spacing = 0.0125;
    std::vector<_drop> drops;
    addLattice(drops, 0.3, 0.5, 4, 4, spacing, 1.0f);
    addLattice(drops, 0.3 + 3 * spacing + GetParam().apart, 0.5, 4, 4, spacing, 1.0f);
    Surface s;
    mass_surface::build(s, drops, n);
    EXPECT_EQ(s.pieces, GetParam().pieces);
    const int left = mass_surface::pieceAt(s, drops.front().x, drops.front().y);
    const int right = mass_surface::pieceAt(s, drops.back().x, drops.back().y);
    ASSERT_NE(left, -1);
    ASSERT_NE(right, -1);
    EXPECT_EQ(left == right, GetParam().pieces == 1);
}
INSTANTIATE_TEST_SUITE_P(Gaps, MassSurfaceDrops,
                         ::testing::Values(DropsCase{0.06, 2}, DropsCase{0.051, 2}, DropsCase{0.049, 1},
                                           DropsCase{0.03, 1}));

// A pool with a hole: one missing particle leaves a speck of air smaller
// than a particle, which is filled; sixteen missing leave a real pocket.
TEST(MassSurfacePockets, SmallPocketFilledLargeOneKept) {
    const int n = 40;
    const double spacing = 0.0125;
    const auto poolWithHole = [&](int hole) {
        std::vector<_drop> drops;
        const int side = 12, from = (side - hole) / 2;
        for (int a = 0; a < side; ++a)
            for (int b = 0; b < side; ++b) {
                const bool in_hole = a >= from && a < from + hole && b >= from && b < from + hole;
                if (!in_hole) drops.push_back({static_cast<float>(0.3 + a * spacing), static_cast<float>(0.3 + b * spacing), 1.0f});
            }
        return drops;
    };
    // Centre of the hole: between the 6th and 7th lattice lines, or on the
    // missing particle itself for a one-particle hole.
    const float centre_even = static_cast<float>(0.3 + 5.5 * spacing);
    const float centre_odd = static_cast<float>(0.3 + 5.0 * spacing);

    Surface s;
    mass_surface::build(s, poolWithHole(1), n);
    EXPECT_TRUE(mass_surface::contains(s, centre_odd, centre_odd));
    EXPECT_EQ(s.pieces, 1);
    EXPECT_NEAR(s.area, 143 * unitArea(n), 0.04 * 143 * unitArea(n));

    mass_surface::build(s, poolWithHole(4), n);
    EXPECT_FALSE(mass_surface::contains(s, centre_even, centre_even));
    EXPECT_EQ(s.pieces, 1);
    // The hole of 4 x 4 particle areas stays open, less the rims of the
    // disks around it.
    EXPECT_LT(s.area, 130 * unitArea(n));
}

// A surface rebuilt from other particles, or first built for another grid,
// is the same as one built afresh: nothing of the previous region survives
// in the samples it keeps.
TEST(MassSurfaceReuse, RebuildEqualsFreshBuild) {
    const int n = 40;
    std::vector<_drop> second;
    addLattice(second, 0.6, 0.7, 3, 3, 0.02, 1.0f / 9.0f);
    addLattice(second, 0.2, 0.2, 5, 2, 0.0125, 1.0f);
    Surface fresh;
    mass_surface::build(fresh, second, n);
    for (const int first_n : {40, 64}) {
        Surface reused;
        mass_surface::build(reused, damBreakBlock(first_n), first_n);
        mass_surface::build(reused, second, n);
        EXPECT_EQ(reused.phi, fresh.phi);
        for (const _drop& d : second)
            EXPECT_EQ(mass_surface::pieceAt(reused, d.x, d.y), mass_surface::pieceAt(fresh, d.x, d.y));
        EXPECT_EQ(reused.area, fresh.area);
        EXPECT_EQ(reused.pieces, fresh.pieces);
        EXPECT_EQ(reused.pieces, 2);
    }
    mass_surface::build(fresh, std::vector<_drop>(), n);
    EXPECT_EQ(fresh.area, 0.0);
    EXPECT_EQ(fresh.pieces, 0);
    EXPECT_FALSE(mass_surface::contains(fresh, 0.6f, 0.7f));
}

TEST(MassSurfaceParticles, OnlyLiquidParticlesCount) {
    std::vector<_particle> records(3);
    std::vector<_particle*> particles;
    for (int k = 0; k < 3; ++k) {
        records[k].pos[0] = 0.2f + 0.3f * k;
        records[k].pos[1] = 0.5f;
        records[k].mass = 1.0f;
        records[k].type = k == 1 ? WALL : FLUID;
        particles.push_back(&records[k]);
    }
    Surface s;
    mass_surface::build(s, particles, 40);
    EXPECT_EQ(s.pieces, 2);
    EXPECT_TRUE(mass_surface::contains(s, 0.2f, 0.5f));
    EXPECT_FALSE(mass_surface::contains(s, 0.5f, 0.5f));
    EXPECT_TRUE(mass_surface::contains(s, 0.8f, 0.5f));
}

// The promises on clouds of particles of mixed mass in clumps, strands and
// strays: every particle inside; nothing drawn farther than two cells from
// every particle; two particles in one drawn piece exactly when a chain of
// gaps of at most two cells links them.
struct CloudCase {
    int n;
    unsigned seed;
};
class MassSurfaceCloud : public ::testing::TestWithParam<CloudCase> {};

int findRoot(std::vector<int>& parent, int k) {
    while (parent[k] != k) k = parent[k] = parent[parent[k]];
    return k;
}

TEST_P(MassSurfaceCloud, HonestRegion) {
    const int n = GetParam().n;
    const double cell = 1.0 / n;
    std::mt19937 random(GetParam().seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const float masses[4] = {1.0f, 1.0f / 3.0f, 1.0f / 9.0f, 1.0f / 27.0f};
    std::vector<_drop> drops;
    for (int clump = 0; clump < 12; ++clump) {
        const double cx = 0.1 + 0.8 * unit(random), cy = 0.1 + 0.8 * unit(random);
        const double spread = (0.3 + 3.0 * unit(random)) * cell;
        const int count = 5 + static_cast<int>(40 * unit(random));
        for (int k = 0; k < count; ++k) {
            const double x = std::clamp(cx + spread * (2 * unit(random) - 1), 0.0, 1.0);
            const double y = std::clamp(cy + spread * (2 * unit(random) - 1), 0.0, 1.0);
            drops.push_back({static_cast<float>(x), static_cast<float>(y), masses[random() % 4]});
        }
    }
    Surface s;
    mass_surface::build(s, drops, n);

    for (const _drop& d : drops) ASSERT_TRUE(mass_surface::contains(s, d.x, d.y)) << d.x << ", " << d.y;

    const double widest = 2.0 * cell;
    double farthest = 0.0;
    mass_surface::forEachPolygon(s, [&](const float points[6][2], int count) {
        for (int v = 0; v < count; ++v) {
            double nearest = 1e9;
            for (const _drop& d : drops) nearest = std::min(nearest, std::hypot(static_cast<double>(points[v][0]) - d.x, static_cast<double>(points[v][1]) - d.y));
            farthest = std::max(farthest, nearest);
        }
    });
    EXPECT_LE(farthest, widest);

    // Particles linked by gaps of at most two cells (a hair less, so that a
    // gap that rounds either way is not the test's subject).
    std::vector<int> parent(drops.size());
    for (std::size_t k = 0; k < drops.size(); ++k) parent[k] = static_cast<int>(k);
    for (std::size_t k = 0; k < drops.size(); ++k)
        for (std::size_t l = k + 1; l < drops.size(); ++l)
            if (std::hypot(drops[k].x - drops[l].x, drops[k].y - drops[l].y) <= widest * (1 - 1e-5))
                parent[findRoot(parent, static_cast<int>(l))] = findRoot(parent, static_cast<int>(k));
    int chains = 0;
    for (std::size_t k = 0; k < drops.size(); ++k) chains += findRoot(parent, static_cast<int>(k)) == static_cast<int>(k);
    EXPECT_EQ(s.pieces, chains);
    for (std::size_t k = 0; k < drops.size(); ++k)
        for (std::size_t l = k + 1; l < drops.size(); ++l) {
            const bool linked = findRoot(parent, static_cast<int>(k)) == findRoot(parent, static_cast<int>(l));
            const bool together = mass_surface::pieceAt(s, drops[k].x, drops[k].y) ==
                                  mass_surface::pieceAt(s, drops[l].x, drops[l].y);
            ASSERT_EQ(linked, together) << "particles " << k << " and " << l;
        }
}
INSTANTIATE_TEST_SUITE_P(Clouds, MassSurfaceCloud,
                         ::testing::Values(CloudCase{40, 1}, CloudCase{40, 2}, CloudCase{40, 3}, CloudCase{64, 4},
                                           CloudCase{32, 5}));

}  // namespace
