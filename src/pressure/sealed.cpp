#include "pressure/sealed.h"

#include <cstring>

#include "sim/particle.h"

namespace pressure {

int findSealed(char** A, int n, SealedRegions& out) {
    // During the walk: -1 not yet visited, -2 liquid of a region that
    // touches air; afterwards the final labels.
    out.count = 0;
    out.label.assign(static_cast<std::size_t>(n) * n, -1);
    out.cells.clear();
    out.size.clear();
    // The cells walked so far, as (row, column) pairs, region after region:
    // the walk needs no division to find a cell's neighbours, and the cells
    // of the regions that touch air (nearly all of the liquid, as a rule)
    // go back to -1 from this list instead of a pass over the whole grid.
    std::vector<int>& walked = out.walk;
    walked.clear();
    bool any_sealed = false;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (A[i][j] != FLUID) {
                // Most of a grid is air and wall: on to the row's next
                // liquid cell in one search.
                const void* next = std::memchr(A[i] + j, FLUID, static_cast<std::size_t>(n - j));
                if (next == nullptr) break;
                j = static_cast<int>(static_cast<const char*>(next) - A[i]);
            }
            if (out.label[i * n + j] != -1) continue;
            // Flood fill from (i, j); every cell of the region is labelled
            // provisionally with the next region number.
            const int id = out.count;
            const std::size_t first = walked.size();
            walked.push_back(i);
            walked.push_back(j);
            out.label[i * n + j] = id;
            bool air = false;
            // A neighbour inside the grid: joins the region, or shows air.
            auto visit = [&](int oi, int oj, char flag) {
                if (flag == FLUID) {
                    int& l = out.label[oi * n + oj];
                    if (l == -1) {
                        l = id;
                        walked.push_back(oi);
                        walked.push_back(oj);
                    }
                } else if (flag != WALL) {
                    air = true;
                }
            };
            for (std::size_t next = first; next < walked.size(); next += 2) {
                const int ci = walked[next], cj = walked[next + 1];
                if (ci + 1 < n) visit(ci + 1, cj, A[ci + 1][cj]);
                if (ci > 0) visit(ci - 1, cj, A[ci - 1][cj]);
                if (cj + 1 < n) visit(ci, cj + 1, A[ci][cj + 1]);
                if (cj > 0) visit(ci, cj - 1, A[ci][cj - 1]);
            }
            if (air) {
                for (std::size_t k = first; k < walked.size(); k += 2) out.label[walked[k] * n + walked[k + 1]] = -2;
            } else {
                out.size.push_back(static_cast<int>((walked.size() - first) / 2));
                ++out.count;
                any_sealed = true;
            }
        }
    }
    // Regions touching air go back to -1, and the sealed cells are listed
    // in row order; without a sealed region there is nothing to list.
    for (std::size_t k = 0; k < walked.size(); k += 2) {
        int& l = out.label[walked[k] * n + walked[k + 1]];
        if (l == -2) l = -1;
    }
    if (any_sealed)
        for (int k = 0; k < n * n; ++k)
            if (out.label[k] >= 0) out.cells.push_back(k);
    return out.count;
}

}  // namespace pressure
