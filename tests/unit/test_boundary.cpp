#include <gtest/gtest.h>

#include "sim/alloc2d.h"
#include "sim/constants.h"
#include "legacy/state.h"
#include "transfer/boundary.h"
#include "legacy/default_world.h"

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

namespace {

// The extrapolation written out face by face from its definition: new
// values from the old ones only, box-edge faces with their one cell.
void plainExtrapolation(char** flags, float*** faces, float out[2][NF][NF]) {
    auto cell = [flags](int i, int j) -> int { return i < 0 || j < 0 || i >= N || j >= N ? -2 : flags[i][j]; };
    auto marks = [&](int dir, int i, int j, bool& liquid, bool& buried) {
        const int before = dir == 0 ? cell(i - 1, j) : cell(i, j - 1), after = cell(i, j);
        liquid = before == FLUID || after == FLUID;
        buried = (before == WALL || before == -2) && (after == WALL || after == -2);
    };
    for (int dir = 0; dir < 2; ++dir) {
        const int w = dir == 0 ? NF : N, h = dir == 0 ? N : NF;
        for (int i = 0; i < w; ++i)
            for (int j = 0; j < h; ++j) {
                out[dir][i][j] = faces[dir][i][j];
                bool liquid, buried;
                marks(dir, i, j, liquid, buried);
                if (liquid || !buried) continue;
                float sum = 0.0f;
                int count = 0;
                const int nb[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
                for (const auto& c : nb) {
                    if (c[0] < 0 || c[0] >= w || c[1] < 0 || c[1] >= h) continue;
                    bool l, b;
                    marks(dir, c[0], c[1], l, b);
                    if (!l) continue;
                    sum += faces[dir][c[0]][c[1]];
                    ++count;
                }
                if (count >= 1) out[dir][i][j] = sum / count;
            }
    }
}

}  // namespace

// Random flags, walls reaching the box's edges: every face, the edge faces
// included, comes out as the definition says, bit for bit.
TEST_F(Boundary, ExtrapolationMatchesItsDefinitionOnRandomFlags) {
    static float expected[2][NF][NF], kept[2][NF][NF];
    unsigned state = 12345;
    auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                const unsigned r = next() % 10;
                A[i][j] = r < 4 ? WALL : r < 7 ? FLUID : AIR;
            }
        for (int i = 0; i < NF; ++i)
            for (int j = 0; j < NF; ++j) {
                u[0][i][j] = static_cast<float>(next() % 1000) / 7.0f;
                u[1][i][j] = static_cast<float>(next() % 1000) / -3.0f;
            }
        for (int dir = 0; dir < 2; ++dir)
            for (int i = 0; i < NF; ++i)
                for (int j = 0; j < NF; ++j) kept[dir][i][j] = u[dir][i][j];
        plainExtrapolation(A, u, expected);
        extrapolate_velocity();
        // Faces on the box's edge that the extrapolation filled.
        int edge_filled = 0;
        for (int dir = 0; dir < 2; ++dir)
            for (int i = 0; i < (dir == 0 ? NF : N); ++i)
                for (int j = 0; j < (dir == 0 ? N : NF); ++j) {
                    ASSERT_EQ(u[dir][i][j], expected[dir][i][j]) << round << ": dir " << dir << " at " << i << ", " << j;
                    const bool edge = dir == 0 ? i == 0 || i == N : j == 0 || j == N;
                    edge_filled += edge && expected[dir][i][j] != kept[dir][i][j];
                }
        EXPECT_GT(edge_filled, 0);
    }
}
