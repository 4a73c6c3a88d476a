// The anisotropic surface function and the liquid region it defines.
#include "surface/implicit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "sim/fastmath.h"
#include "parallel/parallel.h"
#include "sim/world.h"
#include "bins/sorter.h"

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

void sampleCellCentres(brisel::World& w) { sampleCellCentres(w, w.sort, w.SL, brisel::liquid_param); }

namespace {

// Working memory of the sampling: the cell-centre coordinates and the
// smallest squared stretched offset of every cell so far, both with a
// border of one cell on each side, so that a particle's 3 x 3
// neighbourhood never needs cutting.
struct SurfaceScratch {
    std::vector<float> centre;     // centre[a + 1]: centre of column (row) a, a = -1 … n
    std::vector<double> smallest;  // smallest[(i + 1) * (n + 2) + j + 1]: cell (i, j)
    std::vector<int> band_starts;  // the bands of columns of the threads
};

// The centre coordinate of column (or row) a as a float, computed in double.
float centreOf(int a, int n) { return static_cast<float>((a + 0.5) / n); }

// Lanes of one shape's 3 x 3 points: k = 3 a + b for the centre (xs[a],
// ys[b]); lanes 9 … 11 repeat point 8 to fill the last group of four.
constexpr int lanes = 12;

// The lanes' coordinates around one bin, made once for all its shapes.
struct Points {
    alignas(16) float x[lanes];
    alignas(16) float y[lanes];
};

Points pointsOf(const float* xs, const float* ys) {
    Points o;
    for (int k = 0; k < lanes; ++k) {
        const int p = k < 9 ? k : 8;
        o.x[k] = xs[p / 3];
        o.y[k] = ys[p % 3];
    }
    return o;
}

// near[k] = min(near[k], S_k) for the nine points, S_k the squared
// stretched offset w.x^2 + w.y^2 in double, w exactly as stretchedOffset
// computes it: the same operations in the same precision, four points side
// by side where the processor has the instructions (its packed divisions,
// products and sums round each lane as the scalar ones do). A NaN S never
// replaces the minimum.
void nearerSquares(const Shape& q, const Points& at, double near[lanes]) {
#if defined(__SSE2__) || defined(_M_X64)
    // The offsets of the points from the centre, four lanes at a time: the
    // same float differences as one at a time.
    alignas(16) float d0[lanes], d1[lanes];
    const __m128 cx = _mm_set1_ps(q.cx), cy = _mm_set1_ps(q.cy);
    for (int g = 0; g < lanes; g += 4) {
        _mm_store_ps(d0 + g, _mm_sub_ps(_mm_load_ps(at.x + g), cx));
        _mm_store_ps(d1 + g, _mm_sub_ps(_mm_load_ps(at.y + g), cy));
    }
    const float(&m)[2][2] = q.a;
    const __m128 m00 = _mm_set1_ps(m[0][0]), m01 = _mm_set1_ps(m[0][1]);
    const __m128 m10 = _mm_set1_ps(m[1][0]), m11 = _mm_set1_ps(m[1][1]);
    const __m128 s0 = _mm_set1_ps(q.s[0]), s1 = _mm_set1_ps(q.s[1]);
    for (int g = 0; g < lanes; g += 4) {
        const __m128 a = _mm_load_ps(d0 + g), b = _mm_load_ps(d1 + g);
        const __m128 t0 = _mm_div_ps(_mm_add_ps(_mm_mul_ps(m00, a), _mm_mul_ps(m10, b)), s0);
        const __m128 t1 = _mm_div_ps(_mm_add_ps(_mm_mul_ps(m01, a), _mm_mul_ps(m11, b)), s1);
        const __m128 x = _mm_add_ps(_mm_mul_ps(m00, t0), _mm_mul_ps(m01, t1));
        const __m128 y = _mm_add_ps(_mm_mul_ps(m10, t0), _mm_mul_ps(m11, t1));
        for (int h = 0; h < 2; ++h) {
            const __m128d xd = _mm_cvtps_pd(h == 0 ? x : _mm_movehl_ps(x, x));
            const __m128d yd = _mm_cvtps_pd(h == 0 ? y : _mm_movehl_ps(y, y));
            const __m128d S = _mm_add_pd(_mm_mul_pd(xd, xd), _mm_mul_pd(yd, yd));
            // "S < near ? S : near", lane by lane.
            double* slot = near + g + 2 * h;
            _mm_store_pd(slot, _mm_min_pd(S, _mm_load_pd(slot)));
        }
    }
#else
    for (int k = 0; k < 9; ++k) {
        const Stretched w = stretchedOffset(q, at.x[k], at.y[k]);
        const double S = static_cast<double>(w.x) * w.x + static_cast<double>(w.y) * w.y;
        if (S < near[k]) near[k] = S;
    }
#endif
}

// Asks the processor for the parts of the records that shapeOf reads, a
// few bins ahead of the walk: on a fine grid the records of neighbouring
// bins lie far apart in memory and mostly outside the caches, and the walk
// would otherwise wait for every one (at grid 128 on 8 threads the sampling
// took 0.79 times as long with it, median of five alternating runs). With
// fewer records than prefetch_records they stay in the caches and asking
// only costs (at grid 40, 1.15 times as long).
constexpr std::size_t prefetch_records = 8192;

void prefetchShapes(const sorter::list& cell) {
#if defined(__GNUC__)
    for (const _particle* q : cell) {
        __builtin_prefetch(&q->avg_pos);
        __builtin_prefetch(&q->obb.scale);
    }
#else
    (void)cell;
#endif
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
    // by-1 … by+1; every bin hands its shapes to those nine cells, each
    // shape read and bounded once.
    //
    // A cell's value is the smallest stretched distance E = |w| among its
    // shapes, or the cap if none is smaller; a NaN E never wins. For a
    // finite offset E is float(sqrt(S)), S = w.x^2 + w.y^2 in double, and
    // both roundings are monotone, so the smallest E is the E of the
    // smallest S: one square root per cell instead of one per shape. An
    // offset that is not finite makes E (the library length) infinite or
    // NaN, which never beats the cap, and S infinite or NaN, which leaves a
    // finite smallest S as it is (a NaN S is passed over like a NaN E); a
    // cell whose smallest S stays infinite gets E = inf, the cap. The
    // minimum does not depend on the order of its terms, so the cells may
    // take their shapes in any order.
    const int stride = n + 2;
    s.smallest.resize(static_cast<std::size_t>(stride) * stride);
    const float* centre = s.centre.data() + 1;
    double* smallest = s.smallest.data() + stride + 1;
    // Parallel over bands of columns on fine grids: a band writes only the
    // cells of its own columns (all n + 2 rows of them, the rows beside the
    // grid catching what falls off it) and reads the bins of those columns
    // and the two beside them, which no band writes.
    std::vector<int>& starts = s.band_starts;
    bins->bandStarts(columnBands(n, static_cast<int>(w.particles.size())), starts);
    const bool prefetch = w.particles.size() >= prefetch_records;
    brisel::parallel_for(static_cast<int>(starts.size()) - 1, [&](int band) {
        const int first = starts[band], end = starts[band + 1];
        std::fill(smallest + first * stride - 1, smallest + end * stride - 1, std::numeric_limits<double>::infinity());
        for (int bx = std::max(0, first - 1); bx <= std::min(n - 1, end); ++bx)
            for (int by = 0; by < n; ++by) {
                const sorter::list& cell = bins->cells[bx][by];
                if (prefetch && by + 2 < n) prefetchShapes(bins->cells[bx][by + 2]);
                if (cell.empty()) continue;
                // Columns of other bands are neither read nor written here.
                bool mine[3];
                for (int a = 0; a < 3; ++a) mine[a] = bx - 1 + a >= first && bx - 1 + a < end;
                // Cell of lane k < 9: column bx - 1 + k / 3, row by - 1 + k % 3.
                auto slot = [&](int k) { return (bx - 1 + k / 3) * stride + by - 1 + k % 3; };
                alignas(16) double near[lanes];
                for (int k = 0; k < lanes; ++k)
                    near[k] = k < 9 && mine[k / 3] ? smallest[slot(k)] : std::numeric_limits<double>::infinity();
                const Points points = pointsOf(centre + bx - 1, centre + by - 1);
                for (const _particle* p : cell)
                    if (p->type != WALL) nearerSquares(shapeOf(p), points, near);
                for (int k = 0; k < 9; ++k)
                    if (mine[k / 3]) smallest[slot(k)] = near[k];
            }
        const double cap_value = cap(x, n), shift = offset(x, n);
        // A cell no shape reached (most of them) has S = inf, so E = inf,
        // which takes the cap: its value without the square root.
        const float far = static_cast<float>(cap_value - shift);
        const double none = std::numeric_limits<double>::infinity();
        for (int i = first; i < end; ++i)
            for (int j = 0; j < n; ++j) {
                const double S = smallest[i * stride + j];
                if (S == none) {
                    out[i][j] = far;
                    continue;
                }
                const float E = static_cast<float>(std::sqrt(S));
                const double best = E < cap_value ? E : cap_value;
                out[i][j] = static_cast<float>(best - shift);
            }
    }, 1);
}

namespace {

// The polygon walk of liquidPolygon; `crossing`, when given, marks which
// points are edge crossings rather than corners.
int walkPolygon(const float phi[4], const float c[4][2], float out[6][2], bool* crossing) {
    int count = 0;
    for (int k = 0; k < 4; ++k) {
        const int next = (k + 1) % 4;
        if (phi[k] < 0.0f) {
            out[count][0] = c[k][0];
            out[count][1] = c[k][1];
            if (crossing != nullptr) crossing[count] = false;
            ++count;
        }
        // Strictly opposite signs: an edge with a zero end has no crossing,
        // and a zero corner counts as outside.
        if (phi[k] * phi[next] < 0.0f) {
            const float t = phi[k] / (phi[k] - phi[next]);
            out[count][0] = c[k][0] + t * (c[next][0] - c[k][0]);
            out[count][1] = c[k][1] + t * (c[next][1] - c[k][1]);
            if (crossing != nullptr) crossing[count] = true;
            ++count;
        }
    }
    return count;
}

// Corner samples and centres of marching square (i, j) of SL.
struct Square {
    float phi[4];
    float c[4][2];
};

Square squareOf(float** SL, int n, int i, int j) {
    const float h = 1.0f / n;
    auto centre = [h](int a) { return (a + 0.5f) * h; };
    return {{SL[i][j], SL[i + 1][j], SL[i + 1][j + 1], SL[i][j + 1]},
            {{centre(i), centre(j)},
             {centre(i + 1), centre(j)},
             {centre(i + 1), centre(j + 1)},
             {centre(i), centre(j + 1)}}};
}

}  // namespace

int liquidPolygon(const float phi[4], const float c[4][2], float out[6][2]) {
    return walkPolygon(phi, c, out, nullptr);
}

int squarePolygon(float** SL, int n, int i, int j, float out[6][2]) {
    const Square square = squareOf(SL, n, i, j);
    return liquidPolygon(square.phi, square.c, out);
}

int squareBoundary(float** SL, int n, int i, int j, float out[2][2][2]) {
    const Square square = squareOf(SL, n, i, j);
    float polygon[6][2];
    bool crossing[6];
    const int count = walkPolygon(square.phi, square.c, polygon, crossing);
    int segments = 0;
    for (int v = 0; v < count; ++v) {
        const int w = (v + 1) % count;
        if (!crossing[v] || !crossing[w]) continue;
        for (int k = 0; k < 2; ++k) {
            out[segments][0][k] = polygon[v][k];
            out[segments][1][k] = polygon[w][k];
        }
        ++segments;
    }
    return segments;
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
