// The anisotropic surface function and the liquid region it defines.
#include "pressure/implicit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/fastmath.h"
#include "core/parallel.h"
#include "core/world.h"
#include "grid/sorter.h"

namespace implicit {

namespace {

// Bounds of a stretch factor: a NaN scale acts as the floor, as with fmax
// and fmin, which return their other argument. Written as comparisons so
// they inline; the values are fmax(lo, v) and fmin(hi, v).
double atLeast(double lo, double v) { return v > lo ? v : lo; }
double atMost(double hi, double v) { return v < hi ? v : hi; }

// What the surface function reads of a non-wall particle: its shape's
// centre, axes and stretch factors, the factors bounded to [0.5, 10] (the
// floor 1e-6 first, stored as float before the outer bounds).
struct Shape {
    float cx, cy;
    float a[2][2];
    float s[2];
};

Shape shapeOf(const _particle* q) {
    Shape o;
    o.cx = q->avg_pos[0];
    o.cy = q->avg_pos[1];
    for (int k = 0; k < 2; ++k) {
        o.a[k][0] = q->obb.axis[k][0];
        o.a[k][1] = q->obb.axis[k][1];
        const float floored = static_cast<float>(atLeast(1e-6, q->obb.scale[k]));
        o.s[k] = static_cast<float>(atLeast(0.5, atMost(10.0, floored)));
    }
    return o;
}

// Stretched offset from the shape's centre to (px, py): t = diag(1/s) M^T d
// and w = M t, with M the matrix whose rows are the two axes.
struct Stretched {
    float x, y;
};
Stretched stretchedOffset(const Shape& q, float px, float py) {
    const float d[2] = {px - q.cx, py - q.cy};
    const float(&a)[2][2] = q.a;
    const float t0 = (a[0][0] * d[0] + a[1][0] * d[1]) / q.s[0];
    const float t1 = (a[0][1] * d[0] + a[1][1] * d[1]) / q.s[1];
    return {a[0][0] * t0 + a[0][1] * t1, a[1][0] * t0 + a[1][1] * t1};
}

// The stretched distance |w| as a float.
float stretchedDistance(const Shape& q, float px, float py) {
    const Stretched w = stretchedOffset(q, px, py);
    return brisel::length(w.x, w.y);
}

// Cap of the distance measure where no particle is near: 8 x / n (four
// cells' worth at x = 0.5); zero at a stretched distance of 2.5 x / n from
// the nearest centre.
double cap(float x, int n) { return 8.0 * x / n; }
double offset(float x, int n) { return 2.5 * x / n; }

}  // namespace

double implicit_func(sorter* bins, float* p, float x) {
    const int n = bins->n;
    const float px = p[0], py = p[1];
    double best = cap(x, n);
    bins->visitNeigboringParticles_cell(bins->cellIndex(px), bins->cellIndex(py), 1, 1, [&](const _particle* q) {
        if (q->type == WALL) return;
        const float E = stretchedDistance(shapeOf(q), px, py);
        // A NaN distance never wins the comparison.
        if (E < best) best = E;
    });
    return best - offset(x, n);
}

void sampleCellCentres(sorter* bins, float** out, float x) {
    sampleCellCentres(brisel::defaultWorld(), bins, out, x);
}

namespace {

// Working memory of the sampling: the cell-centre coordinates and the
// nearest distance of every cell so far, both with a border of one cell on
// each side, so that a particle's 3 x 3 neighbourhood never needs cutting.
struct SurfaceScratch {
    std::vector<float> centre;  // centre[a + 1]: centre of column (row) a, a = -1 … n
    std::vector<double> best;   // best[(i + 1) * (n + 2) + j + 1]: cell (i, j)
};

// The centre coordinate of column (or row) a as a float, computed in double.
float centreOf(int a, int n) { return static_cast<float>((a + 0.5) / n); }

// The stretched distances of one shape to the centres (xs[a], ys[b]),
// a, b = 0 … 2, into E[3 a + b], each exactly as stretchedDistance computes
// it. Written as plain loops over the nine points so that the compiler can
// run them side by side; a non-finite offset takes the library path of the
// length.
void nineDistances(const Shape& q, const float* xs, const float* ys, float E[9]) {
    float d0[9], d1[9], wx[9], wy[9];
    for (int k = 0; k < 9; ++k) {
        d0[k] = xs[k / 3] - q.cx;
        d1[k] = ys[k % 3] - q.cy;
    }
    const float(&m)[2][2] = q.a;
    for (int k = 0; k < 9; ++k) {
        const float t0 = (m[0][0] * d0[k] + m[1][0] * d1[k]) / q.s[0];
        const float t1 = (m[0][1] * d0[k] + m[1][1] * d1[k]) / q.s[1];
        wx[k] = m[0][0] * t0 + m[0][1] * t1;
        wy[k] = m[1][0] * t0 + m[1][1] * t1;
    }
    bool finite = true;
    for (int k = 0; k < 9; ++k) finite = finite && std::isfinite(wx[k]) && std::isfinite(wy[k]);
    if (!finite) {
        for (int k = 0; k < 9; ++k) E[k] = brisel::length(wx[k], wy[k]);
        return;
    }
    for (int k = 0; k < 9; ++k)
        E[k] = static_cast<float>(std::sqrt(static_cast<double>(wx[k]) * wx[k] + static_cast<double>(wy[k]) * wy[k]));
}

}  // namespace

void sampleCellCentres(brisel::World& w, sorter* bins, float** out, float x) {
    const int n = bins->n;
    SurfaceScratch& s = w.scratch.get<SurfaceScratch>();
    s.centre.resize(static_cast<std::size_t>(n) + 2);
    for (int a = -1; a <= n; ++a) s.centre[a + 1] = centreOf(a, n);
    // Each cell's centre lies in the bin of the same index: the float
    // centre times n is i + 0.5 within a relative 2^-22 or so, far from the
    // bin edges i and i + 1 on any grid below 2^21 cells a side. So cell
    // (i, j) sees the shapes of bins i-1 … i+1 by j-1 … j+1, and a shape
    // binned in (bx, by) is seen by exactly the cells bx-1 … bx+1 by
    // by-1 … by+1.
    // So every bin hands its shapes to its 3 x 3 cells: each shape is read
    // and bounded once, and its nine distances are computed together. The
    // value of a cell is the smallest distance among the same shapes as
    // before (a minimum does not depend on the order of its terms; a NaN
    // distance never wins), so the samples are the same.
    const int stride = n + 2;
    s.best.assign(static_cast<std::size_t>(stride) * stride, cap(x, n));
    const float* centre = s.centre.data() + 1;
    double* best = s.best.data() + stride + 1;
    // Parallel over bands of columns on fine grids: a band writes only the
    // cells of its own columns and reads the bins of those columns and the
    // two beside them, which no band writes.
#ifdef _OPENMP
    const int available = omp_get_max_threads();
#else
    const int available = 1;
#endif
    const int row_grain = brisel::row_grain(n);
    const int bands = std::max(1, std::min(available, (n + row_grain - 1) / row_grain));
    brisel::parallel_for(bands, [&](int band) {
        const int first = band * n / bands, end = (band + 1) * n / bands;
        for (int bx = std::max(0, first - 1); bx <= std::min(n - 1, end); ++bx)
            for (int by = 0; by < n; ++by) {
                const sorter::list& cell = bins->cells[bx][by];
                if (cell.empty()) continue;
                // Columns of other bands are neither read nor written here.
                bool mine[3];
                double near[3][3];
                for (int a = 0; a < 3; ++a) {
                    const int i = bx - 1 + a;
                    mine[a] = i >= first && i < end;
                    for (int b = 0; b < 3; ++b) near[a][b] = mine[a] ? best[i * stride + by - 1 + b] : 0.0;
                }
                for (const _particle* p : cell) {
                    if (p->type == WALL) continue;
                    const Shape q = shapeOf(p);
                    float E[9];
                    nineDistances(q, centre + bx - 1, centre + by - 1, E);
                    for (int a = 0; a < 3; ++a)
                        for (int b = 0; b < 3; ++b)
                            if (E[3 * a + b] < near[a][b]) near[a][b] = E[3 * a + b];
                }
                for (int a = 0; a < 3; ++a)
                    if (mine[a])
                        for (int b = 0; b < 3; ++b) best[(bx - 1 + a) * stride + by - 1 + b] = near[a][b];
            }
        for (int i = first; i < end; ++i)
            for (int j = 0; j < n; ++j) out[i][j] = static_cast<float>(best[i * stride + j] - offset(x, n));
    }, 1);
}

int liquidPolygon(const float phi[4], const float c[4][2], float out[6][2]) {
    int count = 0;
    for (int k = 0; k < 4; ++k) {
        const int next = (k + 1) % 4;
        if (phi[k] < 0.0f) {
            out[count][0] = c[k][0];
            out[count][1] = c[k][1];
            ++count;
        }
        // Strictly opposite signs: an edge with a zero end has no crossing,
        // and a zero corner counts as outside.
        if (phi[k] * phi[next] < 0.0f) {
            const float t = phi[k] / (phi[k] - phi[next]);
            out[count][0] = c[k][0] + t * (c[next][0] - c[k][0]);
            out[count][1] = c[k][1] + t * (c[next][1] - c[k][1]);
            ++count;
        }
    }
    return count;
}

int squarePolygon(float** SL, int n, int i, int j, float out[6][2]) {
    const float h = 1.0f / n;
    auto centre = [h](int a) { return (a + 0.5f) * h; };
    const float phi[4] = {SL[i][j], SL[i + 1][j], SL[i + 1][j + 1], SL[i][j + 1]};
    const float c[4][2] = {{centre(i), centre(j)},
                           {centre(i + 1), centre(j)},
                           {centre(i + 1), centre(j + 1)},
                           {centre(i), centre(j + 1)}};
    return liquidPolygon(phi, c, out);
}

double liquidArea(float** SL, int n) {
    double area = 0.0;
    const int squares = n - 1;
    for (int k = 0; k < squares * squares; ++k) {
        float poly[6][2];
        const int count = squarePolygon(SL, n, k % squares, k / squares, poly);
        // Shoelace; the corners run counter-clockwise, so the signed area of
        // every polygon is non-negative.
        double twice = 0.0;
        for (int v = 0; v < count; ++v) {
            const int w = (v + 1) % count;
            twice += static_cast<double>(poly[v][0]) * poly[w][1] -
                     static_cast<double>(poly[w][0]) * poly[v][1];
        }
        area += 0.5 * twice;
    }
    return area;
}

}  // namespace implicit
