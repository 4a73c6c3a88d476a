#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/world_support.h"
#include "legacy/state.h"
#include "bins/sorter.h"
#include "sheet/shares.h"
#include "sheet/sheet.h"
#include "legacy/default_world.h"

namespace {

constexpr float threshold = 0.2f;
// Half a cell, the seeding spacing.
constexpr float s = 0.0125f;

double totalMass(const std::vector<_particle*>& list) {
    double total = 0.0;
    for (const _particle* q : list) total += q->mass;
    return total;
}

bool binned(const _particle* q) {
    for (int i = 0; i < ::sort->n; ++i)
        for (int j = 0; j < ::sort->n; ++j)
            for (const _particle* b : ::sort->cells[i][j])
                if (b == q) return true;
    return false;
}

// A hand-made thin sheet in the global bins: every particle a generation-0
// liquid particle with its own share {1, itself}, a thin horizontal shape
// (ratio 0, normal (0, 1)) and a density well above the source minimum.
class Seeding : public ::testing::Test {
protected:
    void SetUp() override {
        if (::sort == nullptr) ::sort = new sorter(40);
    }
    void TearDown() override {
        for (_particle* q : list) sheet::destroyParticle(q);
        list.clear();
        ::sort->sort(list, 0);
    }
    _particle* add(float x, float y, float vx, float vy) {
        _particle* q = brisel::test::handMade(x, y);
        q->vel[0] = vx;
        q->vel[1] = vy;
        q->dens = 0.5f;
        q->mass = 1.0f;
        q->mass_list.push_back({1.0f, q});
        q->obb.ratio = 0.0f;
        q->obb.axis[0][0] = 1.0f;
        q->obb.axis[1][1] = 1.0f;
        list.push_back(q);
        return q;
    }
    void seed() {
        ::sort->sort(list, 0);
        sheet::keepThinSheet(nullptr, ::sort, list, threshold, 0.5f, 0.025f);
    }
    std::vector<_particle*> list;
};

// Two particles 0.03 apart in neighbouring cells, separating along the sheet.
TEST_F(Seeding, SeparatingPairInAThinSheetGetsOneChildAtTheMidpoint) {
    _particle* h = add(0.485f, 0.5f, -1.0f, 0.0f);
    _particle* q = add(0.515f, 0.5f, 1.0f, 0.0f);
    h->dens = 0.4f;
    q->dens = 0.6f;
    seed();

    ASSERT_EQ(list.size(), 3u);
    _particle* k = list[2];
    EXPECT_FLOAT_EQ(k->pos[0], 0.5f);
    EXPECT_FLOAT_EQ(k->pos[1], 0.5f);
    EXPECT_EQ(k->type, FLUID);
    EXPECT_EQ(k->gen, 1);
    EXPECT_EQ(k->vel[0], 0.0f);
    // Its own density, the parents' mean, not the candidate density.
    EXPECT_FLOAT_EQ(k->dens, 0.5f);

    // A third of each parent's share, each parent keeping the float 2/3 and
    // the child the exact rest: the two add up to the whole share exactly.
    ASSERT_EQ(k->mass_list.size(), 2u);
    EXPECT_EQ(k->mass_list[0].origin, h);
    EXPECT_EQ(k->mass_list[1].origin, q);
    EXPECT_FLOAT_EQ(k->mass_list[0].m, 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(k->mass_list[1].m, 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(k->mass, 2.0f / 3.0f);
    for (int e = 0; e < 2; ++e) {
        _particle* parent = k->mass_list[e].origin;
        ASSERT_EQ(parent->mass_list.size(), 1u);
        EXPECT_EQ(parent->mass_list[0].m, static_cast<float>(2.0 / 3.0));
        EXPECT_EQ(parent->mass, parent->mass_list[0].m);
        EXPECT_EQ(static_cast<double>(parent->mass_list[0].m) + k->mass_list[e].m, 1.0);
    }

    // Its shape comes from the parents, a horizontal line.
    EXPECT_FLOAT_EQ(std::fabs(k->obb.axis[1][1]), 1.0f);
    EXPECT_TRUE(binned(k));
    for (const _particle* r : list) EXPECT_EQ(r->cand, nullptr);
}

TEST_F(Seeding, PairsThatAreNotSeparatingInASheetGetNoChild) {
    const float r45 = 0.03f / std::sqrt(2.0f);
    struct Case {
        const char* what;
        float hx, hy, qx, qy;    // positions of the left and right member
        float hvx, hvy, qvx, qvy;
        float ratio, dens, mass;  // of the left member
        signed char qtype;
        bool verticalSheet;
    } cases[] = {
        {"moving toward each other", 0.485f, 0.5f, 0.515f, 0.5f, 1, 0, -1, 0, 0, 0.5f, 1, FLUID, false},
        {"0.015 apart, midpoint too close to both", 0.4925f, 0.5f, 0.5075f, 0.5f, -1, 0, 1, 0, 0, 0.5f, 1,
         FLUID, false},
        {"0.045 apart, beyond 3.5 s", 0.4775f, 0.5f, 0.5225f, 0.5f, -1, 0, 1, 0, 0, 0.5f, 1, FLUID, false},
        {"at 45 degrees to the sheet", 0.485f, 0.5f, 0.485f + r45, 0.5f + r45, -1, -1, 1, 1, 0, 0.5f, 1,
         FLUID, false},
        {"ratio exactly at the threshold", 0.485f, 0.5f, 0.515f, 0.5f, -1, 0, 1, 0, threshold, 0.5f, 1,
         FLUID, false},
        // The float nearest 0.01 lies below 0.01, compared in double.
        {"density 0.01f", 0.485f, 0.5f, 0.515f, 0.5f, -1, 0, 1, 0, 0, 0.01f, 1, FLUID, false},
        {"mass 0.01f", 0.485f, 0.5f, 0.515f, 0.5f, -1, 0, 1, 0, 0, 0.5f, 0.01f, FLUID, false},
        {"right member a wall particle", 0.485f, 0.5f, 0.515f, 0.5f, -1, 0, 1, 0, 0, 0.5f, 1, WALL, false},
        // Both members are sources of a vertical sheet, but neither lies
        // strictly to the right of the other.
        {"equal x", 0.5f, 0.485f, 0.5f, 0.515f, 0, -1, 0, 1, 0, 0.5f, 1, FLUID, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _particle* h = add(c.hx, c.hy, c.hvx, c.hvy);
        _particle* q = add(c.qx, c.qy, c.qvx, c.qvy);
        h->obb.ratio = c.ratio;
        h->dens = c.dens;
        h->mass = c.mass;
        q->type = c.qtype;
        if (c.verticalSheet)
            for (_particle* r : {h, q}) {
                r->obb.axis[0][0] = r->obb.axis[1][1] = 0.0f;
                r->obb.axis[0][1] = r->obb.axis[1][0] = 1.0f;
            }
        seed();
        EXPECT_EQ(list.size(), 2u);
        EXPECT_EQ(h->mass_list[0].m, 1.0f);
        EXPECT_EQ(q->mass_list[0].m, 1.0f);
        TearDown();
    }
}

TEST_F(Seeding, WallParticleAtTheMidpointDoesNotBlock) {
    add(0.485f, 0.5f, -1.0f, 0.0f);
    add(0.515f, 0.5f, 1.0f, 0.0f);
    add(0.5f, 0.5f, 0.0f, 0.0f)->type = WALL;
    seed();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FLOAT_EQ(list[3]->pos[0], 0.5f);
}

TEST_F(Seeding, LiquidParticleNearTheMidpointBlocks) {
    add(0.485f, 0.5f, -1.0f, 0.0f);
    add(0.515f, 0.5f, 1.0f, 0.0f);
    // 0.008 above the midpoint; its own pairs with h and q have midpoints
    // within 0.01 of it as well.
    add(0.5f, 0.508f, 0.0f, 0.0f);
    seed();
    EXPECT_EQ(list.size(), 3u);
    EXPECT_NEAR(totalMass(list), 3.0, 1e-6);
}

TEST_F(Seeding, NothingSeededLeavesTheBinsAloneButRecomputesMasses) {
    _particle* h = add(0.485f, 0.5f, 1.0f, 0.0f);  // moving together
    add(0.515f, 0.5f, -1.0f, 0.0f);
    ::sort->sort(list, 0);
    // A record that a re-binning would drop.
    _particle sentinel;
    ::sort->cells[3][3].push_back(&sentinel);
    h->mass = 5.0f;
    sheet::keepThinSheet(nullptr, ::sort, list, threshold, 0.5f, 0.025f);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(binned(&sentinel));
    EXPECT_EQ(h->mass, 1.0f);
}

// Two overlapping pairs: four candidates within 0.005 of each other, of
// which the walk keeps exactly one and destroys the rest.
TEST_F(Seeding, CrowdedCandidatesYieldOneChild) {
    add(0.485f, 0.5f, -1.0f, 0.0f);
    add(0.515f, 0.5f, 1.0f, 0.0f);
    add(0.485f, 0.505f, -1.0f, 0.0f);
    add(0.515f, 0.505f, 1.0f, 0.0f);
    seed();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4]->gen, 1);
    EXPECT_NEAR(totalMass(list), 4.0, 1e-6);
    int reduced = 0;
    for (int k = 0; k < 4; ++k) reduced += list[k]->mass_list[0].m < 1.0f;
    EXPECT_EQ(reduced, 2);
}

// The child takes its left parent's generation plus one, saturating at
// max_generation instead of wrapping to a negative (original-looking) value.
TEST_F(Seeding, GenerationFollowsTheLeftParentAndSaturates) {
    struct Case {
        signed char left, right, child;
    } cases[] = {{0, 0, 1}, {5, 0, 6}, {0, 5, 1}, {126, 0, 127}, {127, 127, max_generation}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "left " << int(c.left) << " right " << int(c.right));
        add(0.485f, 0.5f, -1.0f, 0.0f)->gen = c.left;
        add(0.515f, 0.5f, 1.0f, 0.0f)->gen = c.right;
        seed();
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[2]->gen, c.child);
        TearDown();
    }
}

// Seeded parents pass on a third of every share; shares of one origin from
// both parents become one entry of the child, in the order the origins come
// first. Every share here is a whole number of quanta, as seeding keeps
// them, and then no split or merge loses or makes any mass of any origin.
TEST_F(Seeding, SharesOfSeededParentsAreSplitAndMergedByOriginExactly) {
    const auto quanta = [](double m) { return static_cast<float>(std::nearbyint(m / sheet::share_quantum) * sheet::share_quantum); };
    _particle* a = add(0.1f, 0.1f, 0, 0);
    _particle* b = add(0.1f, 0.9f, 0, 0);
    _particle* c = add(0.9f, 0.9f, 0, 0);
    _particle* h = add(0.485f, 0.5f, -1.0f, 0.0f);
    _particle* q = add(0.515f, 0.5f, 1.0f, 0.0f);
    h->gen = q->gen = 1;
    h->mass_list = {{quanta(0.2), a}, {quanta(0.3), b}};
    q->mass_list = {{quanta(0.25), b}, {quanta(0.1), c}};
    a->mass_list[0].m = 1.0f - h->mass_list[0].m;
    b->mass_list[0].m = 1.0f - h->mass_list[1].m - q->mass_list[0].m;
    c->mass_list[0].m = 1.0f - q->mass_list[1].m;
    const _mass was[] = {h->mass_list[0], h->mass_list[1], q->mass_list[0], q->mass_list[1]};
    recalculate_mass(list);
    seed();

    ASSERT_EQ(list.size(), 6u);
    const _particle* k = list[5];
    EXPECT_EQ(k->gen, 2);
    ASSERT_EQ(k->mass_list.size(), 3u);
    const _particle* origins[] = {a, b, c};
    for (int e = 0; e < 3; ++e) EXPECT_EQ(k->mass_list[e].origin, origins[e]) << "entry " << e;
    // Each parent keeps two thirds to within half a quantum.
    const _mass now[] = {h->mass_list[0], h->mass_list[1], q->mass_list[0], q->mass_list[1]};
    for (int e = 0; e < 4; ++e)
        EXPECT_NEAR(now[e].m, was[e].m * (2.0 / 3.0), sheet::share_quantum / 2) << "parent share " << e;
    EXPECT_EQ(k->mass_list[0].m, was[0].m - now[0].m);
    EXPECT_EQ(k->mass_list[1].m, (was[1].m - now[1].m) + (was[2].m - now[2].m));
    EXPECT_EQ(k->mass_list[2].m, was[3].m - now[3].m);
    // Every origin's shares still add up to exactly its mass of 1.
    for (const _particle* origin : origins) {
        double total = 0.0;
        for (const _particle* r : list)
            for (const _mass& e : r->mass_list)
                if (e.origin == origin) total += e.m;
        EXPECT_EQ(total, 1.0);
    }
    EXPECT_FLOAT_EQ(k->mass, k->mass_list[0].m + k->mass_list[1].m + k->mass_list[2].m);
}

// The kept part of a share is two thirds to the nearest quantum and the
// moved part the exact rest, down to the smallest shares: both parts whole
// quanta, their sum the share itself.
TEST(ShareSplit, KeptAndMovedPartsAreWholeQuantaAddingUpToTheShare) {
    const double quantum = sheet::share_quantum;
    const float shares[] = {1.0f, static_cast<float>(2.0 / 3.0), 0.5f, static_cast<float>(12345 * quantum),
                            static_cast<float>(3 * quantum), static_cast<float>(2 * quantum),
                            static_cast<float>(quantum)};
    for (float m : shares) {
        SCOPED_TRACE(testing::Message() << "share " << m);
        const float kept = sheet::keptShare(m);
        const float moved = m - kept;
        EXPECT_EQ(static_cast<double>(kept) + moved, static_cast<double>(m));
        EXPECT_EQ(std::fmod(kept / quantum, 1.0), 0.0);
        EXPECT_EQ(std::fmod(moved / quantum, 1.0), 0.0);
        EXPECT_NEAR(kept, m * (2.0 / 3.0), quantum / 2);
        EXPECT_GE(moved, 0.0f);
    }
    // The first split of a whole share keeps exactly the float 2/3.
    EXPECT_EQ(sheet::keptShare(1.0f), static_cast<float>(2.0 / 3.0));
}

TEST(CandidateDensity, CountsNearbyLiquidCandidatesUnweighted) {
    static sorter* const bins = new sorter(40);
    // Radius 1.5 cells = 0.0375: a neighbour at 0.025 weighs 1 - (2/3)^2.
    struct Case {
        float offset;
        signed char type;
        float expected;
    } cases[] = {{0.025f, FLUID, 1.0f + 5.0f / 9.0f}, {0.0375f, FLUID, 1.0f}, {0.01f, WALL, 1.0f}};
    for (const Case& c : cases) {
        _particle k, other;
        k.pos[0] = k.pos[1] = 0.5f;
        other.pos[0] = 0.5f + c.offset;
        other.pos[1] = 0.5f;
        other.type = c.type;
        std::vector<_particle*> candidates = {&k, &other};
        compute_density_among_candidates(candidates, bins);
        EXPECT_NEAR(k.dens, c.expected, 1e-6) << "offset " << c.offset;
    }
}

// The acceptance walk on hand-placed candidates, with the densities that
// order it set directly.
class Walk : public ::testing::Test {
protected:
    void TearDown() override {
        for (_particle* q : accepted) sheet::destroyParticle(q);
    }
    static _particle* candidate(float x, float y, float dens) {
        _particle* k = brisel::test::handMade(x, y);
        k->dens = dens;
        return k;
    }
    // Accepts until search gives up; the ones not returned were destroyed.
    void walk(std::vector<_particle*> candidates) {
        static sorter* const bins = new sorter(40);
        bins->sort(candidates, 0);
        float prev[2] = {-1.0f, -1.0f};
        while (!candidates.empty()) {
            _particle* k = search(prev, candidates, s, bins);
            if (k == nullptr) break;
            accepted.push_back(k);
            prev[0] = k->pos[0];
            prev[1] = k->pos[1];
        }
        EXPECT_TRUE(candidates.empty());
    }
    std::vector<_particle*> accepted;
};

TEST_F(Walk, OfTwoCandidatesHalfASpacingApartOnlyTheLessCrowdedIsKept) {
    _particle* crowded = candidate(0.5f, 0.5f, 2.0f);
    _particle* sparse = candidate(0.505f, 0.5f, 1.5f);
    walk({crowded, sparse});
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0], sparse);
}

TEST_F(Walk, ChainAtOneAndAHalfSpacingsIsAcceptedWholeInWalkOrder) {
    // Listed from right to left, but the least crowded end is the left one,
    // so the walk steps rightwards from it.
    std::vector<_particle*> chain;
    for (int c = 5; c >= 0; --c) chain.push_back(candidate(0.4f + 0.015f * c, 0.5f, c == 0 ? 1.0f : 2.0f));
    const std::vector<_particle*> leftToRight(chain.rbegin(), chain.rend());
    walk(chain);
    EXPECT_EQ(accepted, leftToRight);
}

TEST_F(Walk, BeyondTwoSpacingsTheWalkJumpsToTheLeastCrowdedLeft) {
    _particle* first = candidate(0.5f, 0.5f, 1.0f);
    _particle* far = candidate(0.53f, 0.5f, 3.0f);
    _particle* second = candidate(0.5f, 0.3f, 2.0f);
    walk({far, first, second});
    EXPECT_EQ(accepted, (std::vector<_particle*>{first, second, far}));
}

}  // namespace
