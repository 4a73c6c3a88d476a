#include <gtest/gtest.h>

#include "core/alloc2d.h"
#include "core/state.h"

TEST(Alloc2D, RowsHaveOneSpareElementAndANullTerminator) {
    float** a = alloc2D<float>(40);
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j <= 40; ++j) ASSERT_EQ(a[i][j], 0.0f) << i << "," << j;
    EXPECT_EQ(a[40], nullptr);
    a[39][40] = 1.0f;  // the spare element is addressable
    EXPECT_EQ(a[39][40], 1.0f);
    for (int i = 0; i < 40; ++i) delete[] a[i];
    delete[] a;
}

TEST(State, DefaultsAtProgramStart) {
    EXPECT_EQ(correction, 1);
    EXPECT_EQ(splitting, 1);
    EXPECT_EQ(stuck_reposition, 1);
    EXPECT_EQ(jittered, 0);
    EXPECT_EQ(win_x, 500);
    EXPECT_EQ(win_y, 500);
    EXPECT_EQ(mstat, 1);
}
