// Anisotropic particle shapes.
#include "sheet/obb.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "sim/fastmath.h"
#include "parallel/parallel.h"
#include "parallel/parallel_compact.h"
#include "sim/world.h"
#include "bins/sorter.h"
#include "bins/field_bins.h"
#include "sheet/lane_table.h"
#include "sheet/liquid_copy.h"
#include "sheet/smooth_weight.h"
#include "sheet/svd2.h"

namespace {

// Scale and half-width of the round shape of a dense particle. Absolute, not
// in cells.
constexpr float dense_shape = 0.55f;
// Particles denser than this take the round shape without a fit.
constexpr double dense_threshold = 0.7;

bool finite(const double* v, int count) {
    for (int k = 0; k < count; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

#ifdef BRISEL_FAST_SHAPES
// The eigen-decomposition of the symmetric 2 x 2 matrix m (row-major) in
// closed form, in the layout of GSL's SVD: s the values in descending
// order, the columns of v (row-major) the unit vectors. v is made the
// symmetric reflection (p q; q -p), as GSL's is, because the surface
// function reads the axes through the rows as well as the columns. Values
// of a positive semi-definite matrix that rounding pushes below zero count
// by their size, as singular values do. The last bits differ from the
// general SVD's, so only the fast build uses it.
void symmetricDecomposition(const double* m, double* v, double* s) {
    const double a = m[0], b = 0.5 * (m[1] + m[2]), c = m[3];
    const double mid = 0.5 * (a + c);
    const double radius = std::hypot(0.5 * (a - c), b);
    const double angle = 0.5 * std::atan2(2.0 * b, a - c);
    double first = mid + radius, second = mid - radius;
    double p = std::cos(angle), q = std::sin(angle);
    if (std::fabs(second) > std::fabs(first)) {
        std::swap(first, second);
        const double turned = p;
        p = -q;
        q = turned;
    }
    s[0] = std::fabs(first);
    s[1] = std::fabs(second);
    v[0] = p;
    v[1] = q;
    v[2] = q;
    v[3] = -p;
}
#endif

// The shape of a neighbourhood without spread: the one a zero covariance
// gives, with identity axes, and the box around the centre because a failed
// fit has no usable mean either. Written over every field of box.
void setDegenerate(_OBB& box, const float* centre, float r) {
    box.axis[0][0] = 1.0f;
    box.axis[0][1] = 0.0f;
    box.axis[1][0] = 0.0f;
    box.axis[1][1] = 1.0f;
    const double half = 0.01 * r;
    for (int k = 0; k < 2; ++k) {
        box.lo[k] = static_cast<float>(centre[k] - half);
        box.hi[k] = static_cast<float>(centre[k] + half);
    }
    box.scale[0] = box.scale[1] = 0.0f;
    box.ratio = 0.0f;
}

}  // namespace

namespace {

// isotropicOBB(pos, s) written over box field by field: the per-step pass
// gives most particles this shape, and copying a freshly built record
// makes the processor wait for its pieces to reach memory.
void setIsotropic(_OBB& box, const float* pos, float s) {
    box.axis[0][0] = 1.0f;
    box.axis[0][1] = 0.0f;
    box.axis[1][0] = 0.0f;
    box.axis[1][1] = 1.0f;
    box.lo[0] = pos[0] - s;
    box.lo[1] = pos[1] - s;
    box.hi[0] = pos[0] + s;
    box.hi[1] = pos[1] + s;
    box.scale[0] = box.scale[1] = s;
    box.ratio = 1.0f;
}

}  // namespace

_OBB isotropicOBB(const float* pos, float s) {
    _OBB box;
    setIsotropic(box, pos, s);
    return box;
}

namespace {

// The positions a fit runs over, one array per coordinate, and room for
// the terms of its sums. Kept per thread (the fits run in parallel loops)
// and only ever grown, so a steady population allocates nothing.
class FitBuffers {
public:
    // Room for count positions; the positions held so far are lost.
    void reserve(int count) {
        // Whole groups of four past the end: the term loops run over them.
        const std::size_t need = static_cast<std::size_t>(count) + 4;
        if (stride_ < need) {
            stride_ = need;
            storage_.assign(stride_ * arrays, 0.0f);
            kept_.assign(stride_, 0);
        }
    }
    float* array(int k) { return storage_.data() + stride_ * k; }
    // Room for the indices of the count neighbours kept, and four more.
    int* kept() { return kept_.data(); }
    enum { x, y, w, wx, wy, c00, c01, c10, c11, arrays };

private:
    std::size_t stride_ = 0;
    std::vector<float> storage_;
    std::vector<int> kept_;
};

FitBuffers& fitBuffers() {
    thread_local FitBuffers buffers;
    return buffers;
}

// The terms of the weighted mean around (cx, cy): each neighbour's weight
// and its products with the coordinates.
void meanTerms(const float* __restrict xs, const float* __restrict ys, int m, float cx, float cy, float r,
               float* __restrict ws, float* __restrict wxs, float* __restrict wys) {
    for (int k = 0; k < m; ++k) {
        const float ox = xs[k] - cx, oy = ys[k] - cy;
        const float w = sheet::smoothWeight(ox * ox + oy * oy, r);
        ws[k] = w;
        wxs[k] = w * xs[k];
        wys[k] = w * ys[k];
    }
}

// The terms of the covariance about (mx, my): each neighbour's weight
// relative to the mean and its products with the offsets, w o_a o_b.
void covarianceTerms(const float* __restrict xs, const float* __restrict ys, int m, float mx, float my, float r,
                     float* __restrict ws, float* __restrict c00, float* __restrict c01, float* __restrict c10,
                     float* __restrict c11) {
    for (int k = 0; k < m; ++k) {
        const float o0 = xs[k] - mx, o1 = ys[k] - my;
        const float w = sheet::smoothWeight(o0 * o0 + o1 * o1, r);
        ws[k] = w;
        c00[k] = w * o0 * o0;
        c01[k] = w * o0 * o1;
        c10[k] = w * o1 * o0;
        c11[k] = w * o1 * o1;
    }
}

// The fit of buildOBB over the first count positions of the buffers, in
// order, written over every field of box (in place: a shape built aside
// and then copied makes the processor wait for its pieces). Each sum runs
// over the neighbours in order; its terms, which do not depend on each
// other, are found first, several neighbours at once.
void fitOBB(FitBuffers& b, int count, const float* centre, float r, _OBB& box) {
    const float* xs = b.array(FitBuffers::x);
    const float* ys = b.array(FitBuffers::y);
    float* ws = b.array(FitBuffers::w);
    // Whole groups of four: the terms past count are never added.
    const int whole = (count + 3) & ~3;

    // Kernel-weighted mean around the centre. Callers never pass an empty
    // list (a particle is its own neighbour, a seeded candidate has its two
    // parents).
    float* wxs = b.array(FitBuffers::wx);
    float* wys = b.array(FitBuffers::wy);
    meanTerms(xs, ys, whole, centre[0], centre[1], r, ws, wxs, wys);
    float W = 0.0f, Sx = 0.0f, Sy = 0.0f;
    for (int k = 0; k < count; ++k) {
        W += ws[k];
        Sx += wxs[k];
        Sy += wys[k];
    }
    const float mean[2] = {Sx / W, Sy / W};

    // Weighted covariance about the mean, the weights taken again relative
    // to the mean. Without weight the raw sums are kept.
    float* c00 = b.array(FitBuffers::c00);
    float* c01 = b.array(FitBuffers::c01);
    float* c10 = b.array(FitBuffers::c10);
    float* c11 = b.array(FitBuffers::c11);
    covarianceTerms(xs, ys, whole, mean[0], mean[1], r, ws, c00, c01, c10, c11);
    float C[2][2] = {{0, 0}, {0, 0}};
    float Wm = 0.0f;
    for (int k = 0; k < count; ++k) {
        C[0][0] += c00[k];
        C[0][1] += c01[k];
        C[1][0] += c10[k];
        C[1][1] += c11[k];
        Wm += ws[k];
    }
    if (Wm != 0.0f)
        for (auto& row : C)
            for (float& c : row) c /= Wm;
    // The covariance is symmetric positive semi-definite, so its singular
    // values are its eigenvalues and V holds its unit eigenvectors. The
    // decomposition is GSL's SVD to the bit, without its allocations (this
    // runs for every sparse particle every step); its values come in
    // descending order.
    const double m[4] = {C[0][0], C[0][1], C[1][0], C[1][1]};
    double v[4], s[2];
    if (!finite(m, 4)) {
        setDegenerate(box, centre, r);
        return;
    }
#ifdef BRISEL_FAST_SHAPES
    symmetricDecomposition(m, v, s);
    if (!finite(s, 2) || !finite(v, 4)) {
        setDegenerate(box, centre, r);
        return;
    }
#else
    double u[4];
    if (!sheet::singularDecomposition2x2(m, u, v, s) || !finite(s, 2) || !finite(v, 4)) {
        setDegenerate(box, centre, r);
        return;
    }
#endif

    // Columns of V; their signs are the decomposition's and no consumer
    // depends on them.
    box.axis[0][0] = static_cast<float>(v[0]);
    box.axis[0][1] = static_cast<float>(v[2]);
    box.axis[1][0] = static_cast<float>(v[1]);
    box.axis[1][1] = static_cast<float>(v[3]);
    // Spreads relative to a fifth of the squared radius.
    for (int k = 0; k < 2; ++k) box.scale[k] = static_cast<float>(s[k] / ((0.2 * r) * r));

    // Half-extents: r along the larger spread, proportionally less along the
    // smaller one, never below 0.01 r. The box sits on the weighted mean.
    const double e = 0.01 * r;
    const float D = static_cast<float>(std::max(s[0], e));
    for (int k = 0; k < 2; ++k) {
        const float c = mean[0] * box.axis[k][0] + mean[1] * box.axis[k][1];
        const double h = std::min(static_cast<double>(r), std::max(s[k] / D * r, e));
        box.lo[k] = static_cast<float>(c - h);
        box.hi[k] = static_cast<float>(c + h);
    }
    box.ratio = static_cast<float>(s[0]) != 0.0f ? static_cast<float>(s[1] / s[0]) : 0.0f;
}

// Whether a neighbour lies strictly within r is whether the float length of
// its offset, brisel::length, is below r. For finite offsets that length is
// g(x) = float(sqrt(x)) of the squared length x in double, and g never
// decreases as x grows; so the test is x < T for the least x with g(x) >= r,
// found once per radius by bisection over the doubles in [0, 4 r^2] (whose
// bit patterns are in the same order as their values). A NaN or infinite x
// fails it, as the length does. No square root per neighbour, and no
// branch to mispredict for the half of the 5 x 5 block that lies outside.
double lengthBound(float r) {
    auto bits = [](double v) {
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    std::uint64_t lo = bits(0.0), hi = bits(4.0 * r * r);
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        double x;
        std::memcpy(&x, &mid, sizeof x);
        if (static_cast<float>(std::sqrt(x)) >= r)
            hi = mid;
        else
            lo = mid + 1;
    }
    double bound;
    std::memcpy(&bound, &lo, sizeof bound);
    return bound;
}

// The bound for r, kept per thread for the radius last asked for (the
// shapes of a step use one radius, seeded candidates another).
double boundFor(float r) {
    thread_local float last_r = -1.0f;
    thread_local double last_bound = 0.0;
    if (r != last_r) {
        last_bound = lengthBound(r);
        last_r = r;
    }
    return last_bound;
}

bool within(float ox, float oy, double bound) {
    return static_cast<double>(ox) * ox + static_cast<double>(oy) * oy < bound;
}

#if defined(__SSE2__) || defined(_M_X64)
#define BRISEL_OBB_SSE 1
// within() of the four neighbours at xs[0 … 3], ys[0 … 3] around (px, py),
// as bits 0 … 3: the float offsets, then their squares and sum in double
// two lanes at a time, the same operations as one neighbour at a time.
unsigned withinFour(const float* xs, const float* ys, float px, float py, double bound) {
    const __m128 ox = _mm_sub_ps(_mm_loadu_ps(xs), _mm_set1_ps(px));
    const __m128 oy = _mm_sub_ps(_mm_loadu_ps(ys), _mm_set1_ps(py));
    const __m128d limit = _mm_set1_pd(bound);
    unsigned bits = 0;
    for (int h = 0; h < 2; ++h) {
        const __m128d x = _mm_cvtps_pd(h == 0 ? ox : _mm_movehl_ps(ox, ox));
        const __m128d y = _mm_cvtps_pd(h == 0 ? oy : _mm_movehl_ps(oy, oy));
        const __m128d r2 = _mm_add_pd(_mm_mul_pd(x, x), _mm_mul_pd(y, y));
        bits |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(r2, limit))) << (2 * h);
    }
    return bits;
}

// Float squared lengths that decide within() without the double ones: for
// float offsets o, within() compares the double of o_x^2 + o_y^2, whose
// squares are exact, rounded once; the float sum rounds each square and
// the sum, so it lies within a relative 2^-23 (and a few steps of the
// smallest float) of the exact sum. A float sum below `in` is then surely
// within, one above `out` (or NaN, of NaN offsets) surely not; only sums
// in between, a relative 1e-6 about the bound, need the double test. An
// overflowing square makes the sum infinite, surely not within either.
// Bounds too small or too large for those margins test every neighbour in
// double.
struct FloatBounds {
    float in, out;
    explicit FloatBounds(double bound) {
        if (bound >= 1e-30 && bound <= 1e30) {
            in = static_cast<float>(bound * (1.0 - 1e-6));
            out = static_cast<float>(bound * (1.0 + 1e-6));
        } else {
            in = 0.0f;  // no sum lies below 0
            out = std::numeric_limits<float>::infinity();  // only NaN lies above
        }
    }
};

// withinFour(), decided in float where every lane is clear of the bound.
unsigned withinFourMostlyFloat(const float* xs, const float* ys, float px, float py, const FloatBounds& f,
                               double bound) {
    const __m128 ox = _mm_sub_ps(_mm_loadu_ps(xs), _mm_set1_ps(px));
    const __m128 oy = _mm_sub_ps(_mm_loadu_ps(ys), _mm_set1_ps(py));
    const __m128 r2 = _mm_add_ps(_mm_mul_ps(ox, ox), _mm_mul_ps(oy, oy));
    const __m128 in = _mm_cmplt_ps(r2, _mm_set1_ps(f.in));
    const __m128 out = _mm_cmpnle_ps(r2, _mm_set1_ps(f.out));
    if (_mm_movemask_ps(_mm_or_ps(in, out)) == 15) return static_cast<unsigned>(_mm_movemask_ps(in));
    return withinFour(xs, ys, px, py, bound);
}
#endif

}  // namespace

_OBB buildOBB(const std::vector<_particle*>& neighbours, const float* centre, float r) {
    FitBuffers& b = fitBuffers();
    const int count = static_cast<int>(neighbours.size());
    b.reserve(count);
    float* xs = b.array(FitBuffers::x);
    float* ys = b.array(FitBuffers::y);
    for (int k = 0; k < count; ++k) {
        xs[k] = neighbours[k]->pos[0];
        ys[k] = neighbours[k]->pos[1];
    }
    _OBB box;
    fitOBB(b, count, centre, r, box);
    return box;
}

_OBB buildNearbyOBB(sorter* bins, _particle* p, float r) {
    FitBuffers& b = fitBuffers();
    const float px = p->pos[0], py = p->pos[1];
    const double bound = boundFor(r);
    const int i = bins->cellIndex(px), j = bins->cellIndex(py);
    // Room for the whole block: the kept ones are written in one walk.
    const CellBlock block = CellBlock::aroundCell(bins->n, i, j, 2, 2);
    std::size_t most = 0;
    for (int x = block.x0; x <= block.x1; ++x)
        for (int y = block.y0; y <= block.y1; ++y) most += bins->cells[x][y].size();
    b.reserve(static_cast<int>(most));
    float* xs = b.array(FitBuffers::x);
    float* ys = b.array(FitBuffers::y);
    int held = 0;
    bins->visitNeigboringParticles_cell(i, j, 2, 2, [&](const _particle* q) {
        if (q->type == FLUID && within(q->pos[0] - px, q->pos[1] - py, bound)) {
            xs[held] = q->pos[0];
            ys[held] = q->pos[1];
            ++held;
        }
    });
    _OBB box;
    fitOBB(b, held, p->pos, r, box);
    return box;
}

namespace {

struct Fit {
    float pos[2];
    _OBB obb;
};
// The fields of a copy of the liquid that hold the positions: those of the
// density's copy, and the two of the shapes' own.
constexpr int field_x = sheet::liquid_x, field_y = sheet::liquid_y;
struct ShapeScratch {
    field_bins<2> liquid;
    std::vector<_particle*> sparse;
    std::vector<Fit> fits;
    std::vector<int> chunk_kept;
};

// The shapes of the particles from `liquid`, a copy of the liquid
// particles of the bins with their positions in fields field_x and
// field_y; no position changes in this pass.
template <int Fields>
void fitShapes(brisel::World& w, sorter* bins, std::vector<_particle*>& particles, const field_bins<Fields>& liquid);

}  // namespace

namespace sheet {

// Right after the density pass, whose copy of the liquid is current.
void buildOBB(brisel::World& w) { fitShapes(w, w.sort, w.particles, w.scratch.get<LiquidCopy>().bins); }

void buildOBB(brisel::World& w, sorter* bins, std::vector<_particle*>& particles) {
    // Only liquid particles enter a fit.
    field_bins<2>& liquid = w.scratch.get<ShapeScratch>().liquid;
    liquid.fill(
        *bins, [](const _particle* q) { return q->type == FLUID; },
        [](const _particle* q) { return std::array<float, 2>{q->pos[0], q->pos[1]}; });
    fitShapes(w, bins, particles, liquid);
}

}  // namespace sheet

namespace {

template <int Fields>
void fitShapes(brisel::World& w, sorter* bins, std::vector<_particle*>& particles, const field_bins<Fields>& liquid) {
    ShapeScratch& scratch = w.scratch.get<ShapeScratch>();
    // One cell; the fitted shapes look two cells around a particle.
    const float h = static_cast<float>(1.0 / bins->n);
    const float r = 2 * h;
    // Dense particles take the round shape at once. The sparse liquid ones,
    // which need a fit, are fitted in parallel over compact records of
    // their own, so the threads share the fits evenly and touch no particle
    // record (a record written by another thread must travel between the
    // processors' caches again when serial passes read it); the shapes go
    // into the particles afterwards. The sparse ones are listed chunk by
    // chunk on the threads that hand the shapes back, each reading the
    // records of its own chunk of the list.
    // Both only grow: few particles are sparse, and a vector cut to them
    // and grown again would set its whole tail anew on this thread.
    std::vector<_particle*>& sparse = scratch.sparse;
    std::vector<Fit>& fits = scratch.fits;
    if (sparse.size() < particles.size()) {
        sparse.resize(particles.size());
        fits.resize(particles.size());
    }
    const int count = brisel::parallel_compact(
        static_cast<int>(particles.size()), brisel::walk_grain, scratch.chunk_kept,
        [&](int k) {
            // The others take their shape here (the same one both times
            // asked).
            _particle* q = particles[k];
            if (static_cast<double>(q->dens) > dense_threshold) {
                setIsotropic(q->obb, q->pos, dense_shape);
                return false;
            }
            if (q->type != FLUID) {
                for (int a = 0; a < 2; ++a) q->obb.lo[a] = q->obb.hi[a] = 0.0f;
                return false;
            }
            return true;
        },
        [&](int k, int at) {
            _particle* q = particles[k];
            sparse[at] = q;
            fits[at] = {{q->pos[0], q->pos[1]}, {}};
        });
    brisel::parallel_for(count, [&](int k) {
        Fit& f = fits[k];
        // buildNearbyOBB(bins, q, r), over the copied positions: every
        // neighbour is written after the kept ones, and the count moves past
        // it only when it lies within r.
        const double bound = boundFor(r);
        const float px = f.pos[0], py = f.pos[1];
        const int i = bins->cellIndex(px), j = bins->cellIndex(py);
        FieldRun runs[5];
        const int run_count = liquid.runs(i - 2, i + 2, j - 2, j + 2, runs);
        int block = 0;
        for (int c = 0; c < run_count; ++c) block += runs[c].end - runs[c].begin;
        FitBuffers& b = fitBuffers();
        b.reserve(block);
        float* __restrict xs = b.array(FitBuffers::x);
        float* __restrict ys = b.array(FitBuffers::y);
        const float* lx = liquid.field(field_x);
        const float* ly = liquid.field(field_y);
        int held = 0;
#ifdef BRISEL_OBB_SSE
        // Four neighbours' tests at once, in whole groups of four (the copy
        // ends in slack items) with the lanes past the run's end masked
        // off; the indices of the kept ones are written in one go, and
        // their positions copied after the sweep, in the same order.
        int* const kept = b.kept();
        const FloatBounds clear(bound);
        for (int c = 0; c < run_count; ++c) {
            const int end = runs[c].end;
            for (int k = runs[c].begin; k < end; k += 4) {
                const int left = end - k;
                const unsigned bits =
                    withinFourMostlyFloat(lx + k, ly + k, px, py, clear, bound) & (left >= 4 ? 15u : (1u << left) - 1u);
                const __m128i offsets =
                    _mm_load_si128(reinterpret_cast<const __m128i*>(sheet::lane_table.offset[bits]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + held), _mm_add_epi32(_mm_set1_epi32(k), offsets));
                held += sheet::lane_table.count[bits];
            }
        }
        for (int e = 0; e < held; ++e) {
            xs[e] = lx[kept[e]];
            ys[e] = ly[kept[e]];
        }
#else
        for (int c = 0; c < run_count; ++c)
            for (int k = runs[c].begin; k < runs[c].end; ++k) {
                xs[held] = lx[k];
                ys[held] = ly[k];
                held += within(lx[k] - px, ly[k] - py, bound);
            }
#endif
        fitOBB(b, held, f.pos, r, f.obb);
    }, brisel::fit_grain);
    brisel::parallel_for(count, [&](int k) { sparse[k]->obb = fits[k].obb; }, brisel::walk_grain);
}

}  // namespace
