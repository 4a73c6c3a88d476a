#include <array>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "sim/constants.h"
#include "sim/flip2d.h"
#include "legacy/state.h"
#include "app/viewer_input.h"
#include "bins/sorter.h"
#include "support/world_support.h"
#include "legacy/default_world.h"

namespace {

const char* const enabled = " ( current: Enabled ).";
const char* const disabled = " ( current: Disabled ).";

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The keys flip the default world's switches; every test has a fresh one.
class Keys : public brisel::test::FreshWorld {};

TEST_F(Keys, EachSwitchKeyTogglesItsFlagAndItsOverlayRow) {
    struct Case {
        unsigned char key;
        int* flag;
        int row;
        const char* text;
    } cases[] = {
        {'c', &correction, 0, "Push \"c\" to toggle the spring force correction"},
        {'s', &splitting, 1, "Push \"s\" to toggle the particle split"},
        {'j', &jittered, 2, "Push \"j\" to toggle jittered position on start"},
        {'p', &stuck_reposition, 3, "Push \"p\" to toggle the stuck particle reposition"},
    };
    for (const Case& c : cases) {
        *c.flag = 1;
        EXPECT_EQ(flip2d::overlayRow(c.row), std::string(c.text) + enabled);
        flip2d::keyDown(c.key);
        EXPECT_EQ(*c.flag, 0) << c.key;
        EXPECT_EQ(flip2d::overlayRow(c.row), std::string(c.text) + disabled);
        flip2d::keyDown(c.key);
        EXPECT_EQ(*c.flag, 1) << c.key;
    }
}

TEST_F(Keys, OtherKeysChangeNothing) {
    correction = splitting = jittered = stuck_reposition = 1;
    for (unsigned char key : {'C', 'S', 'J', 'P', 'R', 'x', ' ', '\t'}) flip2d::keyDown(key);
#ifndef BRISEL_WINDOWS_VARIANT
    flip2d::keyDown('e');  // the Windows variant's quit key does nothing here
#endif
    EXPECT_EQ(correction + splitting + jittered + stuck_reposition, 4);
}

TEST_F(Keys, OverlayRowsWithoutSwitches) {
    EXPECT_EQ(flip2d::overlayRow(4), "Push \"r\" to reset.");
    const std::string contact = flip2d::overlayRow(6);
    EXPECT_EQ(contact.rfind("Contact: ", 0), 0u);
    EXPECT_TRUE(endsWith(contact, "@example.org"));
    for (int row : {5, 7, 8, 9}) EXPECT_TRUE(flip2d::overlayRow(row).empty()) << row;
}

TEST(KeysDeathTest, QuitKeyEndsTheProgramWithStatusZero) {
    EXPECT_EXIT(flip2d::keyDown(flip2d::quit_key), ::testing::ExitedWithCode(0), "");
}

#ifdef BRISEL_WINDOWS_VARIANT
TEST_F(Keys, EscapeDoesNothingInTheWindowsVariant) {
    correction = 1;
    flip2d::keyDown(27);
    EXPECT_EQ(correction, 1);
}
#endif

// A liquid particle at the centre of cell (20, 20) and one outside the
// 3 x 3 block around it, in the global bins. The window and mouse state is
// restored afterwards, and the bins emptied: they must not keep pointers to
// these records once the fixture is gone.
class Push : public ::testing::Test {
protected:
    void SetUp() override {
        if (sort == nullptr) sort = new sorter(40);
        saved = {win_x, win_y, mstat, prev_x, prev_y};
        near.pos[0] = near.pos[1] = 0.5125f;
        far.pos[0] = far.pos[1] = 0.6125f;
        near.type = far.type = FLUID;
        sort->sort({&near, &far}, 0);
        win_x = win_y = 500;
        mstat = 1;
    }
    void TearDown() override {
        sort->sort({}, 0);
        win_x = saved[0];
        win_y = saved[1];
        mstat = saved[2];
        prev_x = saved[3];
        prev_y = saved[4];
    }
    _particle near, far;
    std::array<int, 5> saved{};
};

TEST_F(Push, TenPixelDragSetsForceOfTheBlockUnderTheCursor) {
    flip2d::mouseButton(0, 256, 244);  // press near (0.512, 0.512)
    flip2d::mouseMotion(266, 244);
    EXPECT_EQ(near.force[0], 3.3333333f);
    EXPECT_EQ(near.force[1], 0.0f);
    EXPECT_EQ(far.force[0], 0.0f);
    EXPECT_EQ(prev_x, 266);
    // A second event replaces the force instead of adding to it.
    flip2d::mouseMotion(271, 239);
    EXPECT_FLOAT_EQ(near.force[0], 1.6666666f);
    EXPECT_FLOAT_EQ(near.force[1], 1.6666666f);
}

// A push is a displacement over one step: with a longer step (a scene's
// physics.step or --step) the same drag is a slower push.
TEST_F(Push, ThePushFollowsTheStepLength) {
    brisel::World& w = brisel::defaultWorld();
    const double saved_step = w.step;
    w.step = 0.012;
    flip2d::mouseButton(0, 256, 244);
    flip2d::mouseMotion(266, 244);
    w.step = saved_step;
    EXPECT_FLOAT_EQ(near.force[0], 0.02f / 0.012f);
    EXPECT_EQ(near.force[1], 0.0f);
}

TEST_F(Push, NoPushWithoutAPressedButton) {
    flip2d::mouseMotion(256, 244);
    flip2d::mouseMotion(266, 244);
    EXPECT_EQ(near.force[0], 0.0f);
    EXPECT_EQ(prev_x, 266);
    flip2d::mouseButton(0, 266, 244);
    flip2d::mouseButton(1, 266, 244);  // released again
    flip2d::mouseMotion(276, 244);
    EXPECT_EQ(near.force[0], 0.0f);
}

TEST_F(Push, ZeroSizedWindowIgnoresThePushButTracksTheCursor) {
    flip2d::mouseButton(0, 256, 244);
    win_x = 0;
    flip2d::mouseMotion(266, 244);
    win_x = 500;
    win_y = 0;
    flip2d::mouseMotion(276, 250);
    EXPECT_TRUE(std::isfinite(near.force[0]) && std::isfinite(near.force[1]));
    EXPECT_EQ(near.force[0], 0.0f);
    EXPECT_EQ(prev_x, 276);
    EXPECT_EQ(prev_y, 250);
}

TEST_F(Push, DragOutsideTheWindowClampsToTheBorderCells) {
    _particle edge;
    edge.pos[0] = 0.9875f;
    edge.pos[1] = 0.5125f;
    sort->sort({&edge}, 0);
    flip2d::motion(1.3f, 0.51f, 0.01f, 0.0f);  // 0.31 from the cursor: within 0.5
    EXPECT_FLOAT_EQ(edge.force[0], 1.6666667f);
}

// Every push goes through one speed limit of four cells per step
// (4 dx / dt, about 16.67): a faster one keeps its direction at that speed,
// and a slower one is the plain displacement / dt.
TEST_F(Push, FasterPushesKeepTheirDirectionAtFourCellsPerStep) {
    const double limit = 4.0 * brisel::dx / brisel::dt;
    const float x = 0.512f, y = 0.512f;
    struct Case {
        float dx, dy;
        bool clipped;
    } cases[] = {
        {0.09f, 0.0f, false},   // 15 a second: passes unchanged
        {0.05f, -0.07f, false},
        {1e3f, 0.0f, true},     // a push that piled the liquid into the corner
        {0.0f, 60.0f, true},
        {1e14f, 0.0f, true},    // one that overflowed the pressure solve
        {-3e38f, 3e38f, true},  // beyond the float range once divided by dt
        {0.1f, 0.25f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "push " << c.dx << ", " << c.dy);
        flip2d::motion(x, y, c.dx, c.dy);
        const float* f = near.force;
        ASSERT_TRUE(std::isfinite(f[0]) && std::isfinite(f[1]));
        if (!c.clipped) {
            EXPECT_EQ(f[0], 166.66667f * c.dx);
            EXPECT_EQ(f[1], 166.66667f * c.dy);
            continue;
        }
        EXPECT_NEAR(std::hypot(f[0], f[1]), limit, 1e-5);
        // The same direction: no cross component, the same signs.
        EXPECT_NEAR(f[0] * static_cast<double>(c.dy) - f[1] * static_cast<double>(c.dx), 0.0,
                    1e-6 * limit * std::hypot(double(c.dx), double(c.dy)));
        EXPECT_GE(f[0] * static_cast<double>(c.dx), 0.0);
        EXPECT_GE(f[1] * static_cast<double>(c.dy), 0.0);
    }
}

// A push with a coordinate that is not a finite number is ignored: the
// force set before stays as it was.
TEST_F(Push, NonFinitePushesAreIgnored) {
    const float nan = std::nanf(""), inf = INFINITY;
    const float pushes[][4] = {{0.512f, 0.512f, nan, 0.0f}, {0.512f, 0.512f, 0.01f, inf},
                               {0.512f, 0.512f, -inf, -inf}, {nan, 0.512f, 0.01f, 0.0f},
                               {0.512f, inf, 0.01f, 0.0f}};
    for (const auto& push : pushes) {
        near.force[0] = 1.5f;
        near.force[1] = -2.5f;
        flip2d::motion(push[0], push[1], push[2], push[3]);
        EXPECT_EQ(near.force[0], 1.5f);
        EXPECT_EQ(near.force[1], -2.5f);
    }
}

}  // namespace
