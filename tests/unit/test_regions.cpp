// Pieces of the drawn liquid region counted from hand-made surface samples:
// the drawing's marching-squares polygons join what touches, the saddle
// square included, and nothing else.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sim/alloc2d.h"
#include "surface/implicit.h"
#include "surface/regions.h"
#include "legacy/default_world.h"

namespace {

// Samples from rows of text, the first string row j = 0, character i the
// sample (i, j): '#' inside (-1), '.' outside (+1), '0' exactly zero, 'n'
// not a number, '-' barely inside (-1e-3, next to '.' the crossing lies
// near the '-' sample).
float** samples(const std::vector<std::string>& rows) {
    const int n = static_cast<int>(rows.size());
    float** SL = alloc2D<float>(n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const char c = rows[j][i];
            SL[i][j] = c == '#'   ? -1.0f
                       : c == '0' ? 0.0f
                       : c == 'n' ? std::numeric_limits<float>::quiet_NaN()
                       : c == '-' ? -1e-3f
                                  : 1.0f;
        }
    return SL;
}

TEST(Regions, PiecesOfHandMadeSamples) {
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        int pieces;
    } cases[] = {
        {"nothing inside", {".....", ".....", ".....", ".....", "....."}, 0},
        {"one sample", {".....", ".....", "..#..", ".....", "....."}, 1},
        {"a block", {".....", ".###.", ".###.", ".###.", "....."}, 1},
        {"a ring around a hole", {"#####", "#...#", "#...#", "#...#", "#####"}, 1},
        {"a row and a column apart", {"#.#..", "..#..", "..#..", ".....", "##..."}, 3},
        {"diagonal neighbours: the saddle is one polygon", {"#....", ".#...", "..#..", "...#.", "....#"}, 1},
        {"a one-sample gap splits a row", {".....", ".....", "##.##", ".....", "....."}, 2},
        {"two drops and a sheet", {"#...#", ".....", ".....", ".....", "#####"}, 3},
        {"liquid along the border of the grid", {"#####", "....#", "....#", "....#", "....#"}, 1},
        {"a barely inside sample still joins", {".....", ".....", "##-##", ".....", "....."}, 1},
        // A zero sample is outside and an edge ending in zero has no
        // crossing: the zero does not join the samples beside it.
        {"a zero between two samples", {".....", ".....", "##0##", ".....", "....."}, 2},
        {"not a number counts as outside", {".....", ".....", "##n##", ".....", "....."}, 2},
        // Ringed by zeros, every polygon of the sample is a corner and at
        // most one crossing: nothing is drawn, so no piece.
        {"a sample ringed by zeros", {".....", ".000.", ".0#0.", ".000.", "....."}, 0},
    };
    for (const Case& c : cases) {
        float** SL = samples(c.rows);
        EXPECT_EQ(regions::countPieces(SL, static_cast<int>(c.rows.size())), c.pieces) << c.what;
        free2D(SL);
    }
}

// The same pieces at the scene's grid size, with far apart features, and
// consistent with the area: no area means no piece.
TEST(Regions, FullGridAndEdgeSizes) {
    constexpr int n = 40;
    float** SL = alloc2D<float>(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) SL[i][j] = 0.06875f;
    EXPECT_EQ(regions::countPieces(SL, n), 0);
    EXPECT_EQ(implicit::liquidArea(SL, n), 0.0);
    SL[0][0] = SL[39][39] = SL[0][39] = -0.03f;
    for (int i = 10; i < 30; ++i) SL[i][20] = -0.01f;
    EXPECT_EQ(regions::countPieces(SL, n), 4);
    EXPECT_GT(implicit::liquidArea(SL, n), 0.0);
    // Fewer than two samples per side make no square.
    EXPECT_EQ(regions::countPieces(SL, 1), 0);
    free2D(SL);
}

}  // namespace
