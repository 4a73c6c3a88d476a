// Pieces of the drawn liquid region, by union-find over the samples.
#include "surface/regions.h"

#include <numeric>
#include <vector>

#include "surface/implicit.h"

namespace regions {

namespace {

// Disjoint sets over the samples, k = i + j * n, with path halving.
struct Pieces {
    std::vector<int> parent;
    explicit Pieces(int count) : parent(count) { std::iota(parent.begin(), parent.end(), 0); }
    int root(int k) {
        while (parent[k] != k) k = parent[k] = parent[parent[k]];
        return k;
    }
    void join(int a, int b) { parent[root(a)] = root(b); }
};

}  // namespace

int countPieces(float** SL, int n) {
    if (n < 2) return 0;
    Pieces pieces(n * n);
    // Samples inside at least one polygon that is drawn.
    std::vector<char> drawn(static_cast<std::size_t>(n) * n, 0);
    const int squares = n - 1;
    for (int k = 0; k < squares * squares; ++k) {
        const int i = k % squares, j = k / squares;
        float polygon[6][2];
        if (implicit::squarePolygon(SL, n, i, j, polygon) < 3) continue;
        // The square's corners in the drawing's order; those inside the
        // liquid all lie on this one polygon.
        const int corner[4][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}};
        int first = -1;
        for (const auto& c : corner) {
            if (!(SL[c[0]][c[1]] < 0.0f)) continue;
            const int sample = c[0] + c[1] * n;
            drawn[sample] = 1;
            if (first < 0)
                first = sample;
            else
                pieces.join(sample, first);
        }
    }
    int count = 0;
    for (int k = 0; k < n * n; ++k)
        if (drawn[k] && pieces.root(k) == k) ++count;
    return count;
}

}  // namespace regions
