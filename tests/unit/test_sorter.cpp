#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "bins/sorter.h"

namespace {

// A few particles owned by the fixture, binned in a 40-cell sorter.
class Bins : public ::testing::Test {
protected:
    _particle* add(float x, float y) {
        owned.push_back(std::make_unique<_particle>());
        _particle* q = owned.back().get();
        q->pos[0] = x;
        q->pos[1] = y;
        q->avg_pos[0] = 1.0f - x;
        q->avg_pos[1] = 1.0f - y;
        list.push_back(q);
        return q;
    }
    int cellOf(const _particle* q, int& j) const {
        for (int a = 0; a < bins.n; ++a)
            for (int b = 0; b < bins.n; ++b)
                for (const _particle* r : bins.cells[a][b])
                    if (r == q) {
                        j = b;
                        return a;
                    }
        return j = -1;
    }
    // The bins hold exactly what a new binning of `records` by position
    // gives, order included.
    void expectAsSorted(const std::vector<_particle*>& records, const char* what) const {
        sorter fresh(bins.n);
        fresh.sort(records, 0);
        for (int i = 0; i < bins.n; ++i)
            for (int j = 0; j < bins.n; ++j)
                ASSERT_EQ(bins.cells[i][j], fresh.cells[i][j]) << what << " (" << i << ", " << j << ")";
    }
    sorter bins{40};
    std::vector<std::unique_ptr<_particle>> owned;
    std::vector<_particle*> list;
};

TEST_F(Bins, CoordinatesClampIntoTheBorderCells) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x, y;
        int i, j;
    } cases[] = {
        {1.0f, 0.5f, 39, 20},     // exactly on the far edge
        {-0.3f, 0.0f, 0, 0},      // left of the square
        {0.0249f, 0.025f, 0, 1},  // cell boundaries belong to the upper cell
        {nan, 2.0f, 39, 39},      // NaN clamps to the last cell
    };
    for (const Case& c : cases) add(c.x, c.y);
    bins.sort(list, 0);
    for (std::size_t k = 0; k < list.size(); ++k) {
        int j;
        const int i = cellOf(list[k], j);
        EXPECT_EQ(i, cases[k].i) << "case " << k;
        EXPECT_EQ(j, cases[k].j) << "case " << k;
    }
}

TEST_F(Bins, ModeOneBinsBySmoothedPosition) {
    _particle* q = add(0.1f, 0.2f);  // avg_pos (0.9, 0.8)
    bins.sort(list, 1);
    int j;
    EXPECT_EQ(cellOf(q, j), 36);
    EXPECT_EQ(j, 32);
}

TEST_F(Bins, SortingReplacesContentsAndKeepsListOrder) {
    _particle* a = add(0.51f, 0.51f);
    _particle* b = add(0.52f, 0.52f);
    bins.sort(list, 0);
    bins.sort(list, 0);  // twice: no duplicates
    ASSERT_EQ(bins.cells[20][20].size(), 2u);
    EXPECT_EQ(bins.cells[20][20][0], a);
    EXPECT_EQ(bins.cells[20][20][1], b);
    bins.sort({}, 0);
    for (int i = 0; i < 40; ++i)
        for (int jj = 0; jj < 40; ++jj) ASSERT_TRUE(bins.cells[i][jj].empty());
}

// Records added to the end of the list or erased from it, the bins kept
// current, hold exactly what a new binning of the list gives, order
// included; bins of another mode, or records moved since, are binned anew
// instead (or reported for the caller to bin anew).
TEST_F(Bins, AppendedAndForgottenRecordsLeaveTheBinsOfANewSort) {
    for (int k = 0; k < 12; ++k) add(0.5f + 0.004f * k, 0.5f + 0.01f * (k % 3));  // a few cells, several each
    bins.sort(list, 0);
    for (int k = 0; k < 6; ++k) add(0.5f + 0.007f * k, 0.5f);  // joins those cells at their ends
    bins.append(list, 12);
    expectAsSorted(list, "appended");

    std::vector<_particle*> gone = {list[0], list[5], list[13], list[17]};
    ASSERT_TRUE(bins.forget(gone));
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](_particle* q) { return std::find(gone.begin(), gone.end(), q) != gone.end(); }),
               list.end());
    expectAsSorted(list, "forgotten");

    // Bins of smoothed positions: appending bins the whole list by position.
    bins.sort(list, 1);
    add(0.9f, 0.1f);
    bins.append(list, list.size() - 1);
    expectAsSorted(list, "after a sort by smoothed position");
    // Appending from an index other than the count binned: the same.
    add(0.2f, 0.3f);
    add(0.25f, 0.3f);
    bins.append(list, list.size() - 1);
    expectAsSorted(list, "after records the bins never saw");

    // A record moved since the binning is not where forget looks.
    _particle* moved = list[2];
    moved->pos[0] = 0.05f;
    EXPECT_FALSE(bins.forget({moved}));
    bins.sort(list, 1);
    EXPECT_FALSE(bins.forget({list[0]})) << "bins of smoothed positions";
}

// Records moved to other cells and re-filed, in a list in the order they
// joined (serials rising), leave the bins of a new sort, order included:
// into a bin before, between and after the records there. Bins of another
// mode, or a record not in the cell it is said to have left, are refused.
TEST_F(Bins, RefiledRecordsLeaveTheBinsOfANewSort) {
    std::uint64_t serial = 0;
    for (int k = 0; k < 30; ++k) add(0.3f + 0.011f * (k % 10), 0.3f + 0.013f * (k / 10))->serial = ++serial;
    bins.sort(list, 0);
    // The first, a middle and the last record of the list, each moved into
    // a cell that holds records of both earlier and later serials.
    for (int k : {0, 14, 29}) {
        _particle* q = list[k];
        const int i = bins.cellIndex(q->pos[0]), j = bins.cellIndex(q->pos[1]);
        q->pos[0] = list[15]->pos[0];
        q->pos[1] = list[15]->pos[1];
        ASSERT_TRUE(bins.refile(q, i, j)) << "record " << k;
    }
    expectAsSorted(list, "refiled");
    // Said to have left a cell it is not in: refused, and the bins no longer
    // pass for a binning by position.
    _particle* q = list[3];
    q->pos[0] = 0.9f;
    EXPECT_FALSE(bins.refile(q, 0, 0));
    EXPECT_FALSE(bins.forget({list[4]}));
    bins.sort(list, 1);
    EXPECT_FALSE(bins.refile(list[5], 0, 0)) << "bins of smoothed positions";
}

// Binning a few records on a grid of many bins: each call leaves exactly
// what a sort of its records gives, the bins of the call before emptied.
TEST_F(Bins, SortingAFewLeavesWhatASortGives) {
    std::vector<int> filled;
    add(0.51f, 0.51f);
    add(0.2f, 0.7f);
    add(0.515f, 0.505f);  // shares the first one's bin
    std::vector<_particle*> first = list;
    bins.sortFew(first, filled);
    expectAsSorted(first, "first call");
    list.clear();
    add(0.9f, 0.1f);
    add(0.512f, 0.512f);
    std::vector<_particle*> second = list;
    bins.sortFew(second, filled);
    expectAsSorted(second, "second call");
    bins.sortFew({}, filled);
    expectAsSorted({}, "no records");
}

TEST_F(Bins, CellQueryOrderIsXOuterYInner) {
    // One particle in each cell of the 3 x 3 block around (5, 5), added in
    // an order unlike the query's.
    std::vector<_particle*> expected;
    for (int x = 4; x <= 6; ++x)
        for (int y = 4; y <= 6; ++y) expected.push_back(nullptr);
    for (int y = 6; y >= 4; --y)
        for (int x = 6; x >= 4; --x) expected[(x - 4) * 3 + (y - 4)] = add((x + 0.5f) / 40, (y + 0.5f) / 40);
    add(0.5f, 0.5f);  // far away
    bins.sort(list, 0);
    EXPECT_EQ(bins.getNeigboringParticles_cell(5, 5, 1, 1), expected);
    EXPECT_EQ(bins.getNeigboringParticles_cell(5, 5, 0, 0), std::vector<_particle*>{expected[4]});
}

TEST_F(Bins, QueriesAtTheGridEdgeReturnOnlyInGridCells) {
    _particle* corner = add(0.001f, 0.001f);
    _particle* next = add(0.03f, 0.001f);  // cell (1, 0)
    add(0.1f, 0.1f);                       // cell (4, 4): outside both blocks
    bins.sort(list, 0);
    EXPECT_EQ(bins.getNeigboringParticles_cell(0, 0, 1, 1), (std::vector<_particle*>{corner, next}));
    // Node (0, 0) with half-widths 1: only cell (0, 0) of the 2 x 2 block exists.
    EXPECT_EQ(bins.getNeigboringParticles_wall(0, 0, 1, 1), std::vector<_particle*>{corner});
    // Node (1, 0) reaches cells 0 … 1 along x.
    EXPECT_EQ(bins.getNeigboringParticles_wall(1, 0, 1, 1), (std::vector<_particle*>{corner, next}));
}

TEST_F(Bins, WallQueryWithAZeroHalfWidthIsEmpty) {
    add(0.5f, 0.5f);
    bins.sort(list, 0);
    EXPECT_TRUE(bins.getNeigboringParticles_wall(20, 20, 0, 2).empty());
    EXPECT_TRUE(bins.getNeigboringParticles_wall(20, 20, 2, 0).empty());
    EXPECT_EQ(bins.getNeigboringParticles_wall(21, 21, 1, 1).size(), 1u);
}

TEST_F(Bins, BufferQueryClearsItsBufferFirst) {
    add(0.5f, 0.5f);
    bins.sort(list, 0);
    sorter::list buffer(7, nullptr);
    bins.getNeigboringParticles_cell(20, 20, 1, 1, buffer);
    EXPECT_EQ(buffer.size(), 1u);
    bins.getNeigboringParticles_wall(0, 0, 1, 1, buffer);
    EXPECT_TRUE(buffer.empty());
}

}  // namespace
