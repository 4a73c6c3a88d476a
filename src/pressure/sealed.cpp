#include "pressure/sealed.h"

#include "sim/particle.h"

namespace pressure {

int findSealed(char** A, int n, SealedRegions& out) {
    // During the walk: -1 not yet visited, -2 liquid of a region that
    // touches air; afterwards the final labels.
    out.count = 0;
    out.label.assign(static_cast<std::size_t>(n) * n, -1);
    out.cells.clear();
    out.size.clear();
    std::vector<int>& region = out.walk;  // the cells of the region being walked
    bool any_sealed = false;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (A[i][j] != FLUID || out.label[i * n + j] != -1) continue;
            // Flood fill from (i, j); every cell of the region is labelled
            // provisionally with the next region number.
            const int id = out.count;
            region.assign(1, i * n + j);
            out.label[i * n + j] = id;
            bool air = false;
            for (std::size_t next = 0; next < region.size(); ++next) {
                const int ci = region[next] / n, cj = region[next] % n;
                const int nb[4][2] = {{ci + 1, cj}, {ci - 1, cj}, {ci, cj + 1}, {ci, cj - 1}};
                for (const auto& o : nb) {
                    if (o[0] < 0 || o[0] >= n || o[1] < 0 || o[1] >= n) continue;
                    const char flag = A[o[0]][o[1]];
                    if (flag == FLUID) {
                        int& l = out.label[o[0] * n + o[1]];
                        if (l == -1) {
                            l = id;
                            region.push_back(o[0] * n + o[1]);
                        }
                    } else if (flag != WALL) {
                        air = true;
                    }
                }
            }
            if (air) {
                for (int k : region) out.label[k] = -2;
            } else {
                out.size.push_back(static_cast<int>(region.size()));
                ++out.count;
                any_sealed = true;
            }
        }
    }
    // Regions touching air go back to -1, and the sealed cells are listed
    // in row order; without a sealed region there is nothing to list.
    for (int k = 0; k < n * n; ++k) {
        if (out.label[k] == -2) {
            out.label[k] = -1;
        } else if (any_sealed && out.label[k] >= 0) {
            out.cells.push_back(k);
        }
    }
    return out.count;
}

}  // namespace pressure
