// The anisotropic surface function and the liquid region it defines.
#include "pressure/implicit.h"

#include <cmath>

#include "core/fastmath.h"
#include "core/parallel.h"
#include "core/world.h"
#include "grid/packed_bins.h"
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

// Stretched distance from the shape's centre to (px, py): t = diag(1/s)
// M^T d and w = M t, with M the matrix whose rows are the two axes; |w| as
// a float.
float stretchedDistance(const Shape& q, float px, float py) {
    const float d[2] = {px - q.cx, py - q.cy};
    const float(&a)[2][2] = q.a;
    const float t0 = (a[0][0] * d[0] + a[1][0] * d[1]) / q.s[0];
    const float t1 = (a[0][1] * d[0] + a[1][1] * d[1]) / q.s[1];
    return brisel::length(a[0][0] * t0 + a[0][1] * t1, a[1][0] * t0 + a[1][1] * t1);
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

void sampleCellCentres(brisel::World& w, sorter* bins, float** out, float x) {
    const int n = bins->n;
    // The shapes of the non-wall particles, bounded once instead of once
    // per cell that sees them; nothing changes them while sampling.
    packed_bins<Shape>& shapes = w.scratch.get<packed_bins<Shape>>();
    shapes.fill(
        *bins, [](const _particle* q) { return q->type != WALL; }, shapeOf);
    // Parallel over columns on fine grids: a column writes only its own
    // cells, and every column crosses the liquid.
    brisel::parallel_for(n, [&](int i) {
        for (int j = 0; j < n; ++j) {
            // The cell centre as floats, computed in double.
            const float px = static_cast<float>((i + 0.5) / n), py = static_cast<float>((j + 0.5) / n);
            double best = cap(x, n);
            shapes.visit_cell(bins->cellIndex(px), bins->cellIndex(py), 1, 1, [&](const Shape& q) {
                const float E = stretchedDistance(q, px, py);
                if (E < best) best = E;
            });
            out[i][j] = static_cast<float>(best - offset(x, n));
        }
    }, brisel::row_grain(n));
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
