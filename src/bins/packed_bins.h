// A pass-local copy of the fields one neighbour pass reads, laid out cell by
// cell in the bins' own order: cell (x, y) is range x * n + y, so a block
// query walks one contiguous range per column instead of chasing a pointer
// per particle through every cell's list.
//
// A pass fills it right before its loop, from bins that nothing re-sorts
// during the loop, and keeps only the particles its loop does not skip
// anyway (say, liquid ones); the kept ones stay in bin order, so every sum
// over a query runs over the same particles in the same order as over the
// query's list. The copy is valid only while the pass does not change the
// copied fields, which is the rule of every parallel loop (an iteration
// reads only what no iteration writes). Storage keeps its capacity, so
// refilling a steady population allocates nothing.
#pragma once

#include <algorithm>
#include <type_traits>
#include <vector>

#include "parallel/parallel.h"
#include "bins/sorter.h"

template <class Item>
class packed_bins {
public:
    // keep(q) decides whether particle q is copied, make(q) makes its item.
    template <class Keep, class Make>
    void fill(const sorter& bins, Keep&& keep, Make&& make) {
        n = bins.n;
        start.resize(static_cast<std::size_t>(n) * n + 1);
        items.clear();
        for (int x = 0; x < n; ++x)
            for (int y = 0; y < n; ++y) {
                start[x * n + y] = static_cast<int>(items.size());
                for (const _particle* q : bins.cells[x][y])
                    if (keep(q)) items.push_back(make(q));
            }
        start[n * n] = static_cast<int>(items.size());
    }

    // The items of sorter::getNeigboringParticles_cell(i, j, w, h), in its
    // order. If visit returns bool, true ends the walk early.
    template <class Visit>
    void visit_cell(int i, int j, int w, int h, Visit&& visit) const {
        visitBlock(CellBlock::aroundCell(n, i, j, w, h), visit);
    }
    // The items of sorter::getNeigboringParticles_wall(i, j, w, h).
    template <class Visit>
    void visit_wall(int i, int j, int w, int h, Visit&& visit) const {
        visitBlock(CellBlock::aroundNode(n, i, j, w, h), visit);
    }

    // The items of cells x0 … x1 by y0 … y1 (inclusive, cut to the grid) in
    // query order: for a pass that can prove the rest of its block adds
    // nothing.
    template <class Visit>
    void visit_block(int x0, int x1, int y0, int y1, Visit&& visit) const {
        visitBlock(CellBlock::cut(n, x0, x1, y0, y1), visit);
    }

    // Number of items in cells x0 … x1 by y0 … y1 (inclusive, cut to the
    // grid).
    int count_block(int x0, int x1, int y0, int y1) const {
        const CellBlock b = CellBlock::cut(n, x0, x1, y0, y1);
        if (b.y0 > b.y1) return 0;
        int total = 0;
        for (int x = b.x0; x <= b.x1; ++x) total += start[x * n + b.y1 + 1] - start[x * n + b.y0];
        return total;
    }

    bool empty() const { return items.empty(); }

private:
    // Columns x0 … x1, each the contiguous run of cells y0 … y1.
    template <class Visit>
    void visitBlock(const CellBlock& b, Visit& visit) const {
        if (b.y0 > b.y1) return;
        const Item* base = items.data();
        for (int x = b.x0; x <= b.x1; ++x) {
            const Item* end = base + start[x * n + b.y1 + 1];
            for (const Item* it = base + start[x * n + b.y0]; it != end; ++it) {
                if constexpr (std::is_same_v<decltype(visit(*it)), bool>) {
                    if (visit(*it)) return;
                } else {
                    visit(*it);
                }
            }
        }
    }

    int n = 0;
    std::vector<int> start;
    std::vector<Item> items;

public:
    // The same copy as fill(), made by several threads on fine grids, each
    // taking a band of whole columns (forEachColumn): one loop counts every column's kept particles,
    // the columns' ranges follow from the counts, and a second loop, cut
    // the same way, copies each column into its range. make(q) may be
    // called on several threads at once.
    template <class Keep, class Make>
    void fill_by_columns(const sorter& bins, Keep&& keep, Make&& make) {
        if (columnsOnOneThread(bins)) {
            fill(bins, keep, make);
            return;
        }
        n = bins.n;
        start.resize(static_cast<std::size_t>(n) * n + 1);
        items.resize(static_cast<std::size_t>(countKeptByColumn(bins, keep, column_kept)));
        forEachColumn(bins, [&](int x) {
            int at = column_kept[x];
            for (int y = 0; y < n; ++y) {
                start[x * n + y] = at;
                for (const _particle* q : bins.cells[x][y])
                    if (keep(q)) items[at++] = make(q);
            }
        });
        start[n * n] = column_kept[n];
    }

private:
    std::vector<int> column_kept;  // of the fill under way, then its prefix sums
};
