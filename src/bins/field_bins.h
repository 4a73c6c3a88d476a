// A pass-local copy of a few float fields of the binned particles, one
// array per field, laid out cell by cell in the bins' own order (cell
// (x, y) is range x * n + y). A block query is then one contiguous run per
// column in every array, and a loop over a run reads each field with unit
// stride, which is the form in which the compiler computes the weights of
// several neighbours with one instruction.
//
// Like packed_bins it keeps only the particles its pass does not skip, in
// bin order, so a sum over the runs of a block takes the same terms in the
// same order as a sum over the block's lists; and it is valid only while
// the pass does not change the copied fields. Every array ends in `slack`
// zeros, so a loop may read up to `slack` items past the end of a run
// (working on whole groups of neighbours) and use only the results that
// belong to the run. Storage keeps its capacity: refilling a steady
// population allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "parallel/parallel.h"
#include "bins/sorter.h"

// Items begin … end - 1 of the arrays: the cells y0 … y1 of one column.
struct FieldRun {
    int begin, end;
};

template <int Fields>
class field_bins {
public:
    static constexpr int slack = 8;

    // keep(q) decides whether particle q is copied, make(q) gives its
    // fields in the order of field(). Fine grids are copied by several
    // threads, each taking a band of whole columns (forEachColumn): one loop counts every column's
    // kept particles, the columns' ranges follow from those counts, and a
    // second loop, cut the same way, copies each column into its range, so
    // every thread reads again only the records it has just counted.
    template <class Keep, class Make>
    void fill(const sorter& bins, Keep&& keep, Make&& make) {
        n = bins.n;
        start.resize(static_cast<std::size_t>(n) * n + 1);
        if (columnsOnOneThread(bins)) {
            fillInOneWalk(bins, keep, make);
            return;
        }
        const int count = countKeptByColumn(bins, keep, column_kept);
        // The arrays only ever grow, so the items are written in place
        // without a check per item.
        if (fields[0].size() < static_cast<std::size_t>(count) + slack)
            for (std::vector<float>& f : fields) f.resize(static_cast<std::size_t>(count) + slack);
        if (copied.size() < static_cast<std::size_t>(count)) copied.resize(static_cast<std::size_t>(count));
        float* out[Fields];
        for (int f = 0; f < Fields; ++f) out[f] = fields[f].data();
        forEachColumn(bins, [&](int x) {
            int at = column_kept[x];
            for (int y = 0; y < n; ++y) {
                start[x * n + y] = at;
                for (_particle* q : bins.cells[x][y])
                    if (keep(q)) {
                        const std::array<float, Fields> values = make(q);
                        for (int f = 0; f < Fields; ++f) out[f][at] = values[f];
                        copied[at] = q;
                        ++at;
                    }
            }
        });
        start[n * n] = count;
        for (int f = 0; f < Fields; ++f)
            for (int k = 0; k < slack; ++k) out[f][count + k] = 0.0f;
    }

    const float* field(int f) const { return fields[f].data(); }
    // The particle whose fields item k holds.
    _particle* record(int k) const { return copied[static_cast<std::size_t>(k)]; }
    // The items of cell (x, y).
    FieldRun cell(int x, int y) const { return {start[x * n + y], start[x * n + y + 1]}; }

    // The runs of cells x0 … x1 by y0 … y1 (cut to the grid), in query
    // order: column x0 first. Fills at most x1 - x0 + 1 entries of out and
    // returns how many; empty columns give empty runs.
    int runs(int x0, int x1, int y0, int y1, FieldRun* out) const {
        const CellBlock b = CellBlock::cut(n, x0, x1, y0, y1);
        if (b.y0 > b.y1) return 0;
        int count = 0;
        for (int x = b.x0; x <= b.x1; ++x) out[count++] = {start[x * n + b.y0], start[x * n + b.y1 + 1]};
        return count;
    }

private:
    // The same copy on one thread, in one walk: the arrays grow as the
    // items come (the walk is in column order, so each cell's range starts
    // where the cells before it end).
    template <class Keep, class Make>
    void fillInOneWalk(const sorter& bins, Keep& keep, Make& make) {
        std::size_t room = std::min(fields[0].size(), copied.size());
        float* out[Fields];
        const auto aim = [&] {
            for (int f = 0; f < Fields; ++f) out[f] = fields[f].data();
        };
        aim();
        int at = 0;
        // The size, the column's bins and its starts in locals: the stores
        // into start (ints) would make the compiler read them back from
        // memory for every cell.
        const int cells = n;
        for (int x = 0; x < cells; ++x) {
            const sorter::list* const column = bins.cells[x];
            int* const column_start = start.data() + static_cast<std::size_t>(x) * cells;
            for (int y = 0; y < cells; ++y) {
                column_start[y] = at;
                for (_particle* q : column[y])
                    if (keep(q)) {
                        if (static_cast<std::size_t>(at) + slack >= room) {
                            room = 2 * (static_cast<std::size_t>(at) + slack) + 64;
                            for (std::vector<float>& f : fields) f.resize(room);
                            copied.resize(room);
                            aim();
                        }
                        const std::array<float, Fields> values = make(q);
                        for (int f = 0; f < Fields; ++f) out[f][at] = values[f];
                        copied[at] = q;
                        ++at;
                    }
            }
        }
        start[n * n] = at;
        if (static_cast<std::size_t>(at) + slack > room) {
            for (std::vector<float>& f : fields) f.resize(static_cast<std::size_t>(at) + slack);
            aim();
        }
        for (int f = 0; f < Fields; ++f)
            for (int k = 0; k < slack; ++k) out[f][at + k] = 0.0f;
    }

    int n = 0;
    std::vector<int> start;
    std::vector<int> column_kept;  // of the fill under way, then its prefix sums
    std::array<std::vector<float>, Fields> fields;
    std::vector<_particle*> copied;  // only grows, as the fields do
};
