#include <gtest/gtest.h>

#include "core/alloc2d.h"
#include "core/constants.h"
#include "core/state.h"
#include "grid/boundary.h"

using brisel::N;
using brisel::NF;

namespace {

// Both passes work on the globals u and A; give them their frame-driver
// shapes if no scene has been set up in this process yet.
class Boundary : public ::testing::Test {
protected:
    void SetUp() override {
        if (A == nullptr) A = alloc2D<char>(N);
        if (u == nullptr) {
            u = new float**[2]{alloc2D<float>(NF), alloc2D<float>(NF)};
            u_save = new float**[2]{alloc2D<float>(NF), alloc2D<float>(NF)};
        }
    }

    static void fillCells(char flag) {
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) A[i][j] = flag;
    }
    static void fillFaces(float value) {
        for (int i = 0; i < NF; ++i)
            for (int j = 0; j < NF; ++j) u[0][i][j] = u[1][i][j] = value;
    }
};

struct Face {
    int dir, i, j;
    float expected;
    const char* why;
};

}  // namespace

TEST_F(Boundary, ZeroesBoxSidesAndWallFacesAndKeepsTheRest) {
    fillCells(AIR);
    // Along row j = 10: air (9), wall (10), wall (11), liquid (12), air (13).
    A[10][10] = WALL;
    A[11][10] = WALL;
    A[12][10] = FLUID;
    // Wall cells on the box edge do not change what happens there.
    A[0][3] = WALL;
    A[5][N - 1] = WALL;
    fillFaces(5.0f);
    enforce_boundary();

    for (int k = 0; k < N; ++k) {
        EXPECT_EQ(u[0][0][k], 0.0f) << k;
        EXPECT_EQ(u[0][N][k], 0.0f) << k;
        EXPECT_EQ(u[1][k][0], 0.0f) << k;
        EXPECT_EQ(u[1][k][N], 0.0f) << k;
    }
    const Face faces[] = {
        {0, 10, 10, 0.0f, "air | wall"},
        {0, 11, 10, 5.0f, "wall | wall"},
        {0, 12, 10, 0.0f, "wall | liquid"},
        {0, 13, 10, 5.0f, "liquid | air"},
        {1, 10, 10, 0.0f, "air below a wall"},
        {1, 10, 11, 0.0f, "air above a wall"},
        {1, 12, 10, 5.0f, "air below liquid"},
        {1, 20, 20, 5.0f, "air | air"},
        {0, 1, 3, 0.0f, "edge wall | air"},
        {1, 5, N - 1, 0.0f, "air | edge wall"},
    };
    for (const Face& f : faces) EXPECT_EQ(u[f.dir][f.i][f.j], f.expected) << f.why;
}

TEST_F(Boundary, ExtrapolationAveragesLiquidFacesIntoBuriedFacesOnly) {
    fillCells(WALL);
    A[20][20] = FLUID;
    A[20][22] = FLUID;
    A[1][5] = FLUID;
    // An air cell between a wall and a liquid cell.
    A[30][30] = AIR;
    A[31][30] = FLUID;
    // An air cell on the right box edge, next to a liquid cell.
    A[N - 1][12] = AIR;
    A[N - 2][12] = FLUID;
    fillFaces(7.0f);
    u[0][N - 1][12] = 1.0f;
    u[0][20][20] = 2.0f;  // left face of liquid cell (20, 20)
    u[0][20][22] = 4.0f;  // left face of liquid cell (20, 22)
    u[1][20][20] = -1.5f;  // bottom face of liquid cell (20, 20)
    u[0][1][5] = 0.5f;  // right of the wall ring cell (0, 5)
    u[0][30][30] = 9.0f;  // wall | air
    extrapolate_velocity();

    const Face faces[] = {
        {0, 19, 20, 2.0f, "buried x-face, one marked neighbour"},
        {0, 20, 21, 3.0f, "buried x-face between marked faces 2 and 4"},
        {1, 20, 19, -1.5f, "buried y-face, one marked neighbour"},
        {0, 0, 5, 0.5f, "box-edge face of a wall cell"},
        {0, 5, 5, 7.0f, "buried face without a marked neighbour"},
        {0, 30, 30, 9.0f, "wall | air face"},
        {0, 20, 20, 2.0f, "face touching liquid"},
        {0, 21, 20, 7.0f, "face touching liquid"},
        {1, 20, 21, 7.0f, "face touching liquid"},
        {0, 31, 30, 7.0f, "air | liquid face"},
        {0, N, 12, 7.0f, "box-edge face of an air cell"},
    };
    for (const Face& f : faces) EXPECT_EQ(u[f.dir][f.i][f.j], f.expected) << f.why;
}
