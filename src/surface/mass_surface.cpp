#include "surface/mass_surface.h"

#include "sim/world.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sim/particle.h"
#include "surface/implicit.h"

namespace mass_surface {

namespace {

// A disk of 0.296 cells per square root of mass: on the scene's lattice of
// unit-mass particles half a cell apart, the scalloped edge of a row of such
// disks reaches on average half a spacing beyond the row's centres, so a
// block is drawn at the area its particles stand for, edges included.
constexpr float disk_cells_per_root_mass = 0.296f;
// Below this a disk could fall between the samples (see `fine`).
constexpr float smallest_disk_cells = 0.105f;
// A bridge between two disks is half as thick as the thinner disk (a row of
// particles carries about that much liquid between its centres), but never
// thinner than the samples can follow at any angle.
constexpr float bridge_share_of_radius = 0.5f;
constexpr float thinnest_bridge_samples = 0.6f;

int sampleIndex(const Surface& s, int a, int b) { return b * (s.m + 1) + a; }

// Tile of sample a (or b): the samples at m belong to the last tile.
int tileOf(const Surface& s, int a) { return std::min(s.n - 1, a / fine); }

// Samples of tile i along one axis.
int tileFirst(int i) { return i * fine; }
int tileLast(const Surface& s, int i) { return i == s.n - 1 ? s.m : i * fine + fine - 1; }

// The first and last samples at or after lo and at or before hi (domain
// units), within 0 .. m; an empty range has first > last.
int firstSample(const Surface& s, float lo) {
    const float at = lo * static_cast<float>(s.m);
    if (at <= 0.0f) return 0;
    const int a = static_cast<int>(at);
    return a < at ? a + 1 : a;
}
int lastSample(const Surface& s, float hi) {
    const float at = hi * static_cast<float>(s.m);
    if (at < 0.0f) return -1;
    return std::min(s.m, static_cast<int>(at));
}

// Value of a sample no disk or bridge reaches. A neighbour of a liquid
// sample is less than one spacing from the liquid, so with one spacing here
// every square at the edge of the liquid is cut where the true distances
// cut it, and a disk need only reach one spacing beyond its rim.
float farValue(const Surface& s) { return s.h; }

// Sizes the surface for n cells; the first build and a change of grid size
// start from an empty region.
void resize(Surface& s, int n) {
    if (s.n == n) return;
    s.n = n;
    s.m = n * fine;
    s.h = 1.0f / static_cast<float>(s.m);
    const std::size_t samples = static_cast<std::size_t>(s.m + 1) * static_cast<std::size_t>(s.m + 1);
    s.phi.assign(samples, farValue(s));
    s.tile_on.assign(static_cast<std::size_t>(n) * n, 0);
    s.words = (s.m + 1 + 63) / 64;
    s.inside.assign(static_cast<std::size_t>(s.m + 1) * s.words, 0);
    s.row_runs.assign(s.m + 2, 0);
    s.row_filled.assign(s.m + 2, 0);
    s.spans.reserve(n / 2 + 1);
}

// Puts every sample of the marked tiles back to the far value.
// A stretch of marked tiles along a row of tiles is cleared a sample row
// at a time.
void clear(Surface& s) {
    const float far = farValue(s);
    for (int j = 0; j < s.n; ++j) {
        unsigned char* tiles = &s.tile_on[j * s.n];
        for (int i = 0; i < s.n;) {
            if (!tiles[i]) {
                ++i;
                continue;
            }
            int k = i;
            while (k < s.n && tiles[k]) tiles[k++] = 0;
            const int a0 = tileFirst(i), width = tileLast(s, k - 1) - a0 + 1;
            for (int b = tileFirst(j); b <= tileLast(s, j); ++b) std::fill_n(&s.phi[sampleIndex(s, a0, b)], width, far);
            i = k;
        }
    }
}

// Marks the tiles of samples a0 .. a1 of rows b0 .. b1.
void markTiles(Surface& s, int a0, int a1, int b0, int b1) {
    // Bounds taken first: a store through the flags could alias anything.
    const int n = s.n, i0 = tileOf(s, a0), i1 = tileOf(s, a1), j0 = tileOf(s, b0), j1 = tileOf(s, b1);
    unsigned char* tiles = s.tile_on.data();
    for (int j = j0; j <= j1; ++j)
        for (int i = i0; i <= i1; ++i) tiles[j * n + i] = 1;
}

// Lowers samples a0 .. a1 of `row` to min(sample, sqrt(dx^2 + dy2) - r),
// where dx starts at `dx` for sample a0 and each next dx is the previous one
// plus h, rounded as a float: a sample's value depends on where its row
// starts, so the steps are taken one by one and only the square roots and
// minima, which are exact per lane, go four at a time. `end` bounds the
// memory that may be read and written back unchanged past a1.
void lowerRow(float* row, const float* end, int a0, int a1, float dx, float h, float dy2, float r) {
    int a = a0;
#if defined(__SSE2__)
    const __m128 dy2s = _mm_set1_ps(dy2), rs = _mm_set1_ps(r);
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    const auto lowered = [&](__m128 d, __m128 old) {
        const __m128 value = _mm_sub_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(d, d), dy2s)), rs);
        // std::min(old, value) keeps old unless value is smaller.
        return _mm_min_ps(value, old);
    };
    if (a1 - a0 < 8 && row + a0 + 8 <= end) {
        // The rows of a disk of unit mass are at most eight samples wide:
        // eight lanes, those past a1 left as they were, without a branch
        // on the row's width.
        const float d0 = dx, d1 = d0 + h, d2 = d1 + h, d3 = d2 + h, d4 = d3 + h, d5 = d4 + h, d6 = d5 + h,
                    d7 = d6 + h;
        const __m128i left = _mm_set1_epi32(a1 - a0 + 1);
        const __m128 in_low = _mm_castsi128_ps(_mm_cmplt_epi32(lane, left));
        const __m128 in_high = _mm_castsi128_ps(_mm_cmplt_epi32(_mm_add_epi32(lane, _mm_set1_epi32(4)), left));
        const __m128 old_low = _mm_loadu_ps(row + a0), old_high = _mm_loadu_ps(row + a0 + 4);
        const __m128 low = lowered(_mm_setr_ps(d0, d1, d2, d3), old_low);
        const __m128 high = lowered(_mm_setr_ps(d4, d5, d6, d7), old_high);
        _mm_storeu_ps(row + a0, _mm_or_ps(_mm_and_ps(in_low, low), _mm_andnot_ps(in_low, old_low)));
        _mm_storeu_ps(row + a0 + 4, _mm_or_ps(_mm_and_ps(in_high, high), _mm_andnot_ps(in_high, old_high)));
        return;
    }
    while (a <= a1 && row + a + 4 <= end) {
        const float d0 = dx, d1 = d0 + h, d2 = d1 + h, d3 = d2 + h;
        dx = d3 + h;
        const __m128 old = _mm_loadu_ps(row + a);
        __m128 lower = lowered(_mm_setr_ps(d0, d1, d2, d3), old);
        const int left = a1 - a + 1;
        if (left < 4) {
            const __m128 in = _mm_castsi128_ps(_mm_cmplt_epi32(lane, _mm_set1_epi32(left)));
            lower = _mm_or_ps(_mm_and_ps(in, lower), _mm_andnot_ps(in, old));
        }
        _mm_storeu_ps(row + a, lower);
        a += 4;
    }
#else
    (void)end;
#endif
    for (; a <= a1; ++a, dx += h) row[a] = std::min(row[a], std::sqrt(dx * dx + dy2) - r);
}

#if defined(__SSE2__)
// stampDisk() for a disk of at most eight rows, none wider than eight
// samples (every disk of up to about one unit of mass), away from the last
// sample row: the rows' extents and first distances are found four rows at
// a time, lanes holding rows, with the same operations the one-row code
// does; each lane then steps its row's dx on by h, so every row keeps its
// own rounding, and the values are turned round into rows to be stored.
// Returns false, having written nothing, for any other disk.
bool stampDiskRows(Surface& s, float px, float py, float r, float reach2, int b0, int b1) {
    if (b1 - b0 >= 8 || b1 >= s.m) return false;
    const __m128 hs = _mm_set1_ps(s.h), pxs = _mm_set1_ps(px), pys = _mm_set1_ps(py), rs = _mm_set1_ps(r);
    const __m128 ms = _mm_set1_ps(static_cast<float>(s.m)), zero = _mm_setzero_ps();
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3), m = _mm_set1_epi32(s.m);
    alignas(16) int first[8], last[8];
    __m128 dx[2], dy2[2];
    int crossed_rows = 0;
    for (int g = 0; g < 2; ++g) {
        const __m128i b = _mm_add_epi32(_mm_set1_epi32(b0 + 4 * g), lane);
        const __m128 dy = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(b), hs), pys);
        dy2[g] = _mm_mul_ps(dy, dy);
        const __m128 across2 = _mm_sub_ps(_mm_set1_ps(reach2), dy2[g]);
        // Rows past b1, and rows the reach does not cross, hold nothing.
        const __m128 crossed =
            _mm_and_ps(_mm_cmpgt_ps(across2, zero), _mm_castsi128_ps(_mm_cmplt_epi32(b, _mm_set1_epi32(b1 + 1))));
        crossed_rows |= _mm_movemask_ps(crossed) << (4 * g);
        const __m128 across = _mm_sqrt_ps(_mm_and_ps(crossed, across2));
        // firstSample(px - across): 0 at or below zero, else the first
        // whole number at or above.
        const __m128 low = _mm_mul_ps(_mm_sub_ps(pxs, across), ms);
        __m128i a0 = _mm_cvttps_epi32(low);
        a0 = _mm_sub_epi32(a0, _mm_castps_si128(_mm_cmplt_ps(_mm_cvtepi32_ps(a0), low)));
        a0 = _mm_andnot_si128(_mm_castps_si128(_mm_cmple_ps(low, zero)), a0);
        // lastSample(px + across): -1 below zero, else the whole number at
        // or below, at most m.
        const __m128 high = _mm_mul_ps(_mm_add_ps(pxs, across), ms);
        __m128i a1 = _mm_cvttps_epi32(high);
        const __m128i over = _mm_cmpgt_epi32(a1, m);
        a1 = _mm_or_si128(_mm_and_si128(over, m), _mm_andnot_si128(over, a1));
        a1 = _mm_or_si128(_mm_castps_si128(_mm_cmplt_ps(high, zero)), a1);
        _mm_store_si128(reinterpret_cast<__m128i*>(first + 4 * g), a0);
        _mm_store_si128(reinterpret_cast<__m128i*>(last + 4 * g), a1);
        dx[g] = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(a0), hs), pxs);
    }
    for (int k = 0; k <= b1 - b0; ++k)
        if ((crossed_rows >> k & 1) && last[k] - first[k] >= 8) return false;
    const auto value = [&](__m128 d, __m128 d2) { return _mm_sub_ps(_mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(d, d), d2)), rs); };
    for (int g = 0; g < 2 && b0 + 4 * g <= b1; ++g) {
        __m128 v[8];
        __m128 d = dx[g];
        for (int k = 0; k < 8; ++k) {
            v[k] = value(d, dy2[g]);
            d = _mm_add_ps(d, hs);
        }
        // v[k] holds sample k of four rows; turned round, v[q] holds
        // samples 0 .. 3 and v[4 + q] samples 4 .. 7 of row q.
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        _MM_TRANSPOSE4_PS(v[4], v[5], v[6], v[7]);
        for (int q = 0; q < 4; ++q) {
            const int k = 4 * g + q;
            if (!(crossed_rows >> k & 1) || first[k] > last[k]) continue;
            float* at = &s.phi[sampleIndex(s, first[k], b0 + k)];
            const __m128i width = _mm_set1_epi32(last[k] - first[k] + 1);
            const __m128 in_low = _mm_castsi128_ps(_mm_cmplt_epi32(lane, width));
            const __m128 in_high = _mm_castsi128_ps(_mm_cmplt_epi32(_mm_add_epi32(lane, _mm_set1_epi32(4)), width));
            const __m128 old_low = _mm_loadu_ps(at), old_high = _mm_loadu_ps(at + 4);
            // std::min(old, value) keeps old unless value is smaller.
            const __m128 new_low = _mm_min_ps(v[q], old_low), new_high = _mm_min_ps(v[4 + q], old_high);
            _mm_storeu_ps(at, _mm_or_ps(_mm_and_ps(in_low, new_low), _mm_andnot_ps(in_low, old_low)));
            _mm_storeu_ps(at + 4, _mm_or_ps(_mm_and_ps(in_high, new_high), _mm_andnot_ps(in_high, old_high)));
        }
    }
    return true;
}
#endif

// Lowers the samples near (px, py) to their distance from it minus r.
void stampDisk(Surface& s, float px, float py, float r) {
    const float h = s.h;
    const float reach = r + farValue(s);
    const float reach2 = reach * reach;
    const int b0 = firstSample(s, py - reach), b1 = lastSample(s, py + reach);
    const int a_first = firstSample(s, px - reach), a_last = lastSample(s, px + reach);
    if (b0 > b1 || a_first > a_last) return;
    markTiles(s, a_first, a_last, b0, b1);
#if defined(__SSE2__)
    if (stampDiskRows(s, px, py, r, reach2, b0, b1)) return;
#endif
    const float* end = s.phi.data() + s.phi.size();
    for (int b = b0; b <= b1; ++b) {
        const float dy = b * h - py;
        const float across2 = reach2 - dy * dy;
        if (across2 <= 0.0f) continue;
        const float across = std::sqrt(across2);
        const int a0 = firstSample(s, px - across), a1 = lastSample(s, px + across);
        if (a0 > a1) continue;
        lowerRow(&s.phi[sampleIndex(s, 0, b)], end, a0, a1, a0 * h - px, h, dy * dy, r);
    }
}

// Lowers the samples near the segment from p to q to their distance from it
// minus half_width.
void stampBridge(Surface& s, float px, float py, float qx, float qy, float half_width) {
    const float reach = half_width + farValue(s);
    const float reach2 = reach * reach;
    const int a0 = firstSample(s, std::min(px, qx) - reach), a1 = lastSample(s, std::max(px, qx) + reach);
    const int b0 = firstSample(s, std::min(py, qy) - reach), b1 = lastSample(s, std::max(py, qy) + reach);
    if (a0 > a1 || b0 > b1) return;
    markTiles(s, a0, a1, b0, b1);
    const float ex = qx - px, ey = qy - py;
    const float length2 = std::max(ex * ex + ey * ey, 1e-30f);
    // Only samples within reach of the segment are lowered, so each row is
    // visited only along the stretch of the segment that passes within
    // reach of it, widened by the reach; one more spacing on either side
    // leaves room for the rounding of the distances.
    const double slack = static_cast<double>(reach) + s.h;
    const double across_y = ey != 0.0f ? 1.0 / ey : 0.0;  // multiplying by it errs far less than the slack
    for (int b = b0; b <= b1; ++b) {
        const double y = static_cast<double>(b) * s.h;
        double t0 = 0.0, t1 = 1.0;
        if (ey != 0.0f) {
            double enter = (y - slack - py) * across_y, leave = (y + slack - py) * across_y;
            if (enter > leave) std::swap(enter, leave);
            t0 = std::max(t0, enter);
            t1 = std::min(t1, leave);
            if (t0 > t1) continue;
        } else if (std::abs(y - py) > slack) {
            continue;
        }
        double x0 = px + t0 * ex, x1 = px + t1 * ex;
        if (x0 > x1) std::swap(x0, x1);
        // Truncation toward zero, one sample wider than needed on either
        // side (std::floor and std::ceil are library calls here).
        const int first = std::max(a0, static_cast<int>((x0 - slack) * s.m) - 1);
        const int last = std::min(a1, static_cast<int>((x1 + slack) * s.m) + 1);
        float* row = &s.phi[sampleIndex(s, 0, b)];
        int a = first;
#if defined(__SSE2__)
        // Four samples at a time, each lane doing what the loop below does
        // for one sample; lanes past `last` keep their samples.
        const float* end = s.phi.data() + s.phi.size();
        const __m128 hs = _mm_set1_ps(s.h), exs = _mm_set1_ps(ex), eys = _mm_set1_ps(ey);
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
        const __m128 dys = _mm_set1_ps(b * s.h - py);
        for (; a <= last && row + a + 4 <= end; a += 4) {
            const __m128i lane = _mm_add_epi32(_mm_set1_epi32(a), _mm_setr_epi32(0, 1, 2, 3));
            __m128 dx = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(lane), hs), _mm_set1_ps(px));
            __m128 dy = dys;
            __m128 t = _mm_div_ps(_mm_add_ps(_mm_mul_ps(dx, exs), _mm_mul_ps(dy, eys)), _mm_set1_ps(length2));
            // std::clamp(t, 0, 1): 0 below 0, 1 above 1, else t itself.
            const __m128 below = _mm_cmplt_ps(t, zero), above = _mm_cmplt_ps(one, t);
            t = _mm_or_ps(_mm_andnot_ps(_mm_or_ps(below, above), t), _mm_and_ps(above, one));
            dx = _mm_sub_ps(dx, _mm_mul_ps(t, exs));
            dy = _mm_sub_ps(dy, _mm_mul_ps(t, eys));
            const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
            const __m128 value = _mm_sub_ps(_mm_sqrt_ps(d2), _mm_set1_ps(half_width));
            const __m128 old = _mm_loadu_ps(row + a);
            const __m128 lower = _mm_and_ps(
                _mm_and_ps(_mm_cmplt_ps(d2, _mm_set1_ps(reach2)), _mm_cmplt_ps(value, old)),
                _mm_castsi128_ps(_mm_cmplt_epi32(lane, _mm_set1_epi32(last + 1))));
            _mm_storeu_ps(row + a, _mm_or_ps(_mm_and_ps(lower, value), _mm_andnot_ps(lower, old)));
        }
#endif
        for (; a <= last; ++a) {
            float dx = a * s.h - px, dy = b * s.h - py;
            const float t = std::clamp((dx * ex + dy * ey) / length2, 0.0f, 1.0f);
            dx -= t * ex;
            dy -= t * ey;
            const float d2 = dx * dx + dy * dy;
            if (d2 >= reach2) continue;
            const float value = std::sqrt(d2) - half_width;
            if (value < row[a]) row[a] = value;
        }
    }
}

int root(std::vector<int>& parent, int k) {
    while (parent[k] != k) {
        parent[k] = parent[parent[k]];
        k = parent[k];
    }
    return k;
}

// Joins the sets of k and l; the smaller index stays the root, so the
// outcome depends on the order of the particles only.
bool unite(std::vector<int>& parent, int k, int l) {
    k = root(parent, k);
    l = root(parent, l);
    if (k == l) return false;
    if (l < k) std::swap(k, l);
    parent[l] = k;
    return true;
}

// A particle whose point the cut of its square leaves outside (a disk
// barely holding a sample, seen across the square's diagonal) gets the
// whole square.
void keepDropsInside(Surface& s) {
    for (const _drop& d : s.drops) {
        if (contains(s, d.x, d.y)) continue;
        const int a = std::min(s.m - 1, static_cast<int>(d.x / s.h));
        const int b = std::min(s.m - 1, static_cast<int>(d.y / s.h));
        markTiles(s, a, a + 1, b, b + 1);
        for (int db = 0; db < 2; ++db) {
            for (int da = 0; da < 2; ++da) {
                float& sample = s.phi[sampleIndex(s, a + da, b + db)];
                sample = std::min(sample, -0.5f * s.h);
            }
        }
    }
}

// Whether samples a0 .. a1 of row b all lie in marked tiles.
bool marked(const Surface& s, int b, int a0, int a1) {
    const unsigned char* tiles = &s.tile_on[tileOf(s, b) * s.n];
    for (int i = tileOf(s, a0); i <= tileOf(s, a1); ++i)
        if (!tiles[i]) return false;
    return true;
}

std::uint64_t* rowBits(Surface& s, int b) { return &s.inside[static_cast<std::size_t>(b) * s.words]; }

bool bitAt(const std::uint64_t* bits, int a) { return (bits[a >> 6] >> (a & 63)) & 1; }

// Sets the bits of the liquid samples (value below zero) among samples
// lo .. hi of `row`.
void setLiquidBits(const float* row, int lo, int hi, std::uint64_t* bits) {
    int a = lo;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps();
    for (; a + 7 <= hi; a += 8) {
        const std::uint64_t eight =
            static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(row + a), zero)) |
                                  _mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(row + a + 4), zero)) << 4);
        const int shift = a & 63;
        bits[a >> 6] |= eight << shift;
        if (shift > 56) bits[(a >> 6) + 1] |= eight >> (64 - shift);
    }
    for (; a + 3 <= hi; a += 4) {
        const std::uint64_t four = static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(row + a), zero)));
        const int shift = a & 63;
        bits[a >> 6] |= four << shift;
        if (shift > 60) bits[(a >> 6) + 1] |= four >> (64 - shift);
    }
#endif
    for (; a <= hi; ++a)
        if (row[a] < 0.0f) bits[a >> 6] |= std::uint64_t{1} << (a & 63);
}

// The first sample from a on, before `stop`, that is not liquid when
// `liquid` (liquid when not); stop if there is none.
int runEnd(const std::uint64_t* bits, int a, int stop, bool liquid) {
    if (a >= stop) return stop;
    const std::uint64_t flip = liquid ? ~std::uint64_t{0} : 0;
    int w = a >> 6;
    std::uint64_t other = (bits[w] ^ flip) & (~std::uint64_t{0} << (a & 63));
    while (other == 0) {
        if (++w * 64 >= stop) return stop;
        other = bits[w] ^ flip;
    }
    return std::min(stop, w * 64 + __builtin_ctzll(other));
}

void uniteAir(Surface& s, int k, int l) {
    k = root(s.air_parent, k);
    l = root(s.air_parent, l);
    if (k == l) return;
    if (l < k) std::swap(k, l);
    s.air_parent[l] = k;
    s.air_size[k] += s.air_size[l];
    s.air_open[k] = s.air_open[k] || s.air_open[l];
}

// Pieces of the drawn region: liquid samples joined across edges and
// diagonals, since the polygon of a square joins all its liquid corners
// (and air is then joined across edges only). Found as runs of liquid
// samples along each row, a run joined to the runs of the row below that it
// touches or meets diagonally; pieces are numbered in row order. With
// `pockets`, the runs of air in between are joined across edges the same
// way, and every enclosed pocket no larger than one unit of mass's area,
// fine^2 / 4 samples, is filled: the lattice of a resting pool leaves such
// specks between its disks, and a sheet that folds over traps them. Filling
// an enclosed pocket joins no pieces: the liquid around it is one piece.
void scanRows(Surface& s, bool pockets) {
    s.runs.clear();
    s.parent.clear();
    s.air.clear();
    s.air_parent.clear();
    s.air_size.clear();
    s.air_open.clear();
    s.filled.clear();
    std::size_t below_begin = 0, below_end = 0, air_below_begin = 0, air_below_end = 0;
    int spans_of = -1;  // the row of tiles s.spans describes
    for (int b = 0; b <= s.m; ++b) {
        const std::size_t row_begin = s.runs.size(), air_begin = s.air.size();
        s.row_runs[b] = static_cast<int>(row_begin);
        if (tileOf(s, b) != spans_of) {
            // The stretches of marked tiles are the same for every sample
            // row of a row of tiles.
            spans_of = tileOf(s, b);
            const unsigned char* tiles = &s.tile_on[spans_of * s.n];
            s.spans.clear();
            for (int i = 0; i < s.n;) {
                if (!tiles[i]) {
                    ++i;
                    continue;
                }
                int k = i;
                while (k < s.n && tiles[k]) ++k;
                s.spans.push_back({tileFirst(i), tileLast(s, k - 1)});
                i = k;
            }
        }
        const float* row = &s.phi[sampleIndex(s, 0, b)];
        std::uint64_t* bits = rowBits(s, b);
        std::fill(bits, bits + s.words, 0);
        for (const Surface::Span& span : s.spans) {
            // Samples lo .. hi of marked tiles; beyond them lies far air.
            const int lo = span.lo, hi = span.hi;
            setLiquidBits(row, lo, hi, bits);
            for (int a = lo; a <= hi;) {
                const bool liquid = bitAt(bits, a);
                const int start = a;
                a = runEnd(bits, a + 1, hi + 1, liquid);
                const int end = a - 1;
                if (liquid) {
                    s.parent.push_back(static_cast<int>(s.runs.size()));
                    s.runs.push_back({b, start, end, -1});
                } else if (pockets) {
                    bool open = b == 0 || b == s.m || start == lo || end == hi;
                    if (!open && tileOf(s, b - 1) != tileOf(s, b)) open = !marked(s, b - 1, start, end);
                    if (!open && tileOf(s, b + 1) != tileOf(s, b)) open = !marked(s, b + 1, start, end);
                    // Not open: the sample before it is liquid, the end of the
                    // run just made.
                    s.air_parent.push_back(static_cast<int>(s.air.size()));
                    s.air.push_back({b, start, end, open ? -1 : static_cast<int>(s.runs.size()) - 1});
                    s.air_size.push_back(end - start + 1);
                    s.air_open.push_back(open);
                }
            }
        }
        const std::size_t row_end = s.runs.size(), air_end = s.air.size();
        std::size_t k = below_begin;
        for (std::size_t r = row_begin; r < row_end; ++r) {
            const Surface::Run& run = s.runs[r];
            while (k < below_end && s.runs[k].a1 < run.a0 - 1) ++k;
            for (std::size_t l = k; l < below_end && s.runs[l].a0 <= run.a1 + 1; ++l)
                unite(s.parent, static_cast<int>(r), static_cast<int>(l));
        }
        k = air_below_begin;
        for (std::size_t r = air_begin; r < air_end; ++r) {
            const Surface::AirRun& run = s.air[r];
            while (k < air_below_end && s.air[k].a1 < run.a0) ++k;
            for (std::size_t l = k; l < air_below_end && s.air[l].a0 <= run.a1; ++l)
                uniteAir(s, static_cast<int>(r), static_cast<int>(l));
        }
        below_begin = row_begin;
        below_end = row_end;
        air_below_begin = air_begin;
        air_below_end = air_end;
    }
    s.row_runs[s.m + 1] = static_cast<int>(s.runs.size());
    // Every run's parent has a lower index, so one pass in run order leaves
    // each run pointing at its root, the lowest run of its piece; numbering
    // the roots in run order numbers the pieces in row order.
    s.pieces = 0;
    for (std::size_t r = 0; r < s.runs.size(); ++r) {
        s.parent[r] = s.parent[s.parent[r]];
        s.runs[r].piece = s.parent[r] == static_cast<int>(r) ? s.pieces++ : s.runs[s.parent[r]].piece;
    }
    std::fill(s.row_filled.begin(), s.row_filled.end(), 0);
    if (!pockets) return;
    const int largest = fine * fine / 4;
    s.pockets_filled = 0;
    for (std::size_t r = 0; r < s.air.size(); ++r) {
        const int top = root(s.air_parent, static_cast<int>(r));
        if (s.air_open[top] || s.air_size[top] > largest) continue;
        const Surface::AirRun& run = s.air[r];
        float* samples = &s.phi[sampleIndex(s, 0, run.b)];
        std::uint64_t* bits = rowBits(s, run.b);
        for (int a = run.a0; a <= run.a1; ++a) {
            samples[a] = -0.5f * s.h;
            bits[a >> 6] |= std::uint64_t{1} << (a & 63);
        }
        s.filled.push_back({run.b, run.a0, run.a1, s.runs[run.left].piece});
        ++s.row_filled[run.b + 1];
        if (top == static_cast<int>(r)) ++s.pockets_filled;
    }
    for (int b = 0; b <= s.m; ++b) s.row_filled[b + 1] += s.row_filled[b];
}

// The run of `runs` (in row order, row b's from first[b] on) holding sample
// (a, b), or null.
const Surface::Run* findRun(const std::vector<Surface::Run>& runs, const std::vector<int>& first, int a, int b) {
    const auto row_end = runs.begin() + first[b + 1];
    const auto at = std::lower_bound(runs.begin() + first[b], row_end, a,
                                     [](const Surface::Run& r, int key) { return r.a1 < key; });
    return at != row_end && at->a0 <= a ? &*at : nullptr;
}

// Bins of one cell over the unit square, as a counting sort of the drops,
// each bin marked with the one piece all its drops lie in (-2 for several,
// -1 for none).
void binDrops(Surface& s) {
    const int n = s.n;
    const int count = static_cast<int>(s.drops.size());
    s.bin_start.assign(static_cast<std::size_t>(n) * n + 1, 0);
    s.bin_items.resize(count);
    s.bin_piece.assign(static_cast<std::size_t>(n) * n, -1);
    const auto binOf = [n](const _drop& d) {
        const int i = std::min(n - 1, static_cast<int>(d.x * n));
        const int j = std::min(n - 1, static_cast<int>(d.y * n));
        return j * n + i;
    };
    for (const _drop& d : s.drops) ++s.bin_start[binOf(d) + 1];
    for (int b = 0; b < n * n; ++b) s.bin_start[b + 1] += s.bin_start[b];
    std::vector<int>& next = s.bin_fill;
    next.assign(s.bin_start.begin(), s.bin_start.end() - 1);
    for (int k = 0; k < count; ++k) {
        const int bin = binOf(s.drops[k]);
        s.bin_items[next[bin]++] = k;
        int& piece = s.bin_piece[bin];
        piece = piece == -1 || piece == s.drop_piece[k] ? s.drop_piece[k] : -2;
    }
}

// The bridges: shortest gap first, a gap of at most two cells between two
// particles is bridged where it joins two pieces of the drawn disks that
// are still apart. Leaves the bridged pairs in s.gaps.
void chooseBridges(Surface& s) {
    const int count = static_cast<int>(s.drops.size());
    s.drop_piece.resize(count);
    for (int k = 0; k < count; ++k) s.drop_piece[k] = pieceAt(s, s.drops[k].x, s.drops[k].y);
    binDrops(s);
    const int n = s.n;
    const float widest = widestBridge(n);
    const int reach = static_cast<int>(std::ceil(widest * n));
    s.gaps.clear();
    s.bin_alone.assign(static_cast<std::size_t>(n) * n, 0);
    s.gap_from.assign(s.pieces, -1);
    s.gap_into.resize(s.pieces);
    for (int k = 0; k < count; ++k) {
        const int piece = s.drop_piece[k];
        if (piece < 0) continue;  // never: every particle is inside by now
        const int i = std::min(n - 1, static_cast<int>(s.drops[k].x * n));
        const int j = std::min(n - 1, static_cast<int>(s.drops[k].y * n));
        const int i0 = std::max(0, i - reach), i1 = std::min(n - 1, i + reach);
        const int j0 = std::max(0, j - reach), j1 = std::min(n - 1, j + reach);
        // Inside a piece (every bin around holds only its own piece) no gap
        // can join two pieces. The answer is the same for every particle of
        // a bin that holds only their piece, so it is found once per bin.
        const auto aloneIn = [&](int own) {
            for (int bj = j0; bj <= j1; ++bj)
                for (int bi = i0; bi <= i1; ++bi) {
                    const int p = s.bin_piece[bj * n + bi];
                    if (p != -1 && p != own) return false;
                }
            return true;
        };
        const int bin = j * n + i;
        bool alone;
        if (s.bin_piece[bin] == -2) {
            alone = false;  // its own bin holds another piece
        } else if (s.bin_piece[bin] == piece) {
            if (s.bin_alone[bin] == 0) s.bin_alone[bin] = aloneIn(piece) ? 1 : 2;
            alone = s.bin_alone[bin] == 1;
        } else {
            alone = aloneIn(piece);
        }
        if (alone) continue;
        // Of the gaps from k into one other piece only the shortest can be
        // the shortest between the two pieces, the one a bridge would take.
        for (int bj = j0; bj <= j1; ++bj)
            for (int bi = i0; bi <= i1; ++bi) {
                const int bin = bj * n + bi;
                if (s.bin_piece[bin] == piece || s.bin_piece[bin] == -1) continue;
                for (int e = s.bin_start[bin]; e < s.bin_start[bin + 1]; ++e) {
                    const int l = s.bin_items[e];
                    if (l <= k || s.drop_piece[l] == piece || s.drop_piece[l] < 0) continue;
                    const float dx = s.drops[l].x - s.drops[k].x, dy = s.drops[l].y - s.drops[k].y;
                    const float d2 = dx * dx + dy * dy;
                    if (d2 > widest * widest) continue;
                    const Surface::Gap gap{std::sqrt(d2), k, l};
                    const int other = s.drop_piece[l];
                    if (s.gap_from[other] != k) {
                        s.gap_from[other] = k;
                        s.gap_into[other] = static_cast<int>(s.gaps.size());
                        s.gaps.push_back(gap);
                        continue;
                    }
                    Surface::Gap& same = s.gaps[s.gap_into[other]];
                    if (gap.d < same.d || (gap.d == same.d && l < same.j)) same = gap;
                }
            }
    }
    std::sort(s.gaps.begin(), s.gaps.end(), [](const Surface::Gap& p, const Surface::Gap& q) {
        if (p.d != q.d) return p.d < q.d;
        return p.i != q.i ? p.i < q.i : p.j < q.j;
    });
    s.parent.resize(s.pieces);
    for (int p = 0; p < s.pieces; ++p) s.parent[p] = p;
    std::size_t kept = 0;
    for (const Surface::Gap& g : s.gaps)
        if (unite(s.parent, s.drop_piece[g.i], s.drop_piece[g.j])) s.gaps[kept++] = g;
    s.gaps.resize(kept);
}

float bridgeHalfWidth(const Surface& s, int k, int l) {
    return std::max(bridge_share_of_radius * std::min(s.radius[k], s.radius[l]), thinnest_bridge_samples * s.h);
}

// Area of the polygon of a square with corner values phi (counter-clockwise
// from the lower left), in units of the square: the polygon the drawing
// uses (implicit::liquidPolygon), on the unit square.
float cutArea(const float phi[4]) {
    static const float corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    float points[6][2];
    const int count = implicit::liquidPolygon(phi, corner, points);
    float twice = 0.0f;
    for (int k = 0; k < count; ++k) {
        const int l = k + 1 < count ? k + 1 : 0;
        twice += points[k][0] * points[l][1] - points[l][0] * points[k][1];
    }
    return 0.5f * twice;
}

// Bits first .. first + count - 1 of a row's bits (count at most 57), as
// bits 0 .. count - 1.
std::uint64_t bitsFrom(const std::uint64_t* bits, int first, int count) {
    const int shift = first & 63;
    std::uint64_t x = bits[first >> 6] >> shift;
    if (shift + count > 64) x |= bits[(first >> 6) + 1] << (64 - shift);
    return x & ((std::uint64_t{1} << count) - 1);
}

// Number of bits set in each row of a tile's squares (the build targets no
// particular processor, so a population count would be a library call).
struct SquareCounts {
    unsigned char count[1 << fine];
    constexpr SquareCounts() : count() {
        for (int k = 1; k < (1 << fine); ++k) count[k] = static_cast<unsigned char>(count[k >> 1] + (k & 1));
    }
    unsigned char operator[](std::uint64_t k) const { return count[k]; }
};
constexpr SquareCounts squaresIn;

// The area of the region: the squares whose four corners are liquid are
// counted whole, the others are cut by their polygon, as drawn. A row of a
// tile's squares is read from the liquid bits of its two sample rows; the
// cut squares are summed in the order of the tiles, their rows and their
// squares.
void measureArea(Surface& s) {
    static_assert(fine + 1 <= 57, "a tile's row of corners is read as one word");
    const std::uint64_t all_corners = (std::uint64_t{1} << (fine + 1)) - 1;
    const std::uint64_t all_squares = (std::uint64_t{1} << fine) - 1;
    double cut = 0.0;  // in squares
    long whole = 0;
    for (int j = 0; j < s.n; ++j)
        for (int i = 0; i < s.n; ++i) {
            if (!squaresUsed(s, i, j)) continue;
            for (int b = j * fine; b < (j + 1) * fine; ++b) {
                const std::uint64_t low = bitsFrom(rowBits(s, b), i * fine, fine + 1);
                const std::uint64_t high = bitsFrom(rowBits(s, b + 1), i * fine, fine + 1);
                // A row of the tile's squares all inside or all outside (the
                // inside of a pool, the air around it) is settled at once.
                if ((low | high) == 0) continue;
                if (low == all_corners && high == all_corners) {
                    whole += fine;
                    continue;
                }
                const std::uint64_t full = low & (low >> 1) & high & (high >> 1) & all_squares;
                std::uint64_t touched = (low | (low >> 1) | high | (high >> 1)) & all_squares & ~full;
                whole += squaresIn[full];
                const float* row = &s.phi[sampleIndex(s, 0, b)];
                const float* above = row + (s.m + 1);
                for (; touched != 0; touched &= touched - 1) {
                    const int a = i * fine + __builtin_ctzll(touched);
                    const float phi[4] = {row[a], row[a + 1], above[a + 1], above[a]};
                    cut += cutArea(phi);
                }
            }
        }
    s.area = (static_cast<double>(whole) + cut) * s.h * s.h;
}

}  // namespace

float diskRadius(float mass, int n) {
    const float cell = 1.0f / static_cast<float>(n);
    return std::max(smallest_disk_cells, disk_cells_per_root_mass * std::sqrt(std::max(0.0f, mass))) * cell;
}

float widestBridge(int n) { return 2.0f / static_cast<float>(n); }

// Disks first, so that the pieces the bridges must join are those the
// samples draw; then the bridges, the pockets and the final pieces and area.
void reserve(Surface& s, int n, int particles) {
    resize(s, n);
    const std::size_t count = static_cast<std::size_t>(std::max(0, particles));
    const std::size_t bins = static_cast<std::size_t>(n) * n;
    for (auto* v : {&s.liquid, &s.drops}) v->reserve(count);
    s.radius.reserve(count);
    for (auto* v : {&s.drop_piece, &s.bin_items, &s.gap_from, &s.gap_into}) v->reserve(count);
    for (auto* v : {&s.bin_start, &s.bin_fill, &s.bin_piece}) v->reserve(bins + 1);
    s.bin_alone.reserve(bins);
    // Gaps, runs and their sets: a few per particle in the most torn-up
    // scenes seen, rows of runs in the densest.
    s.gaps.reserve(4 * count);
    for (auto* v : {&s.runs, &s.filled}) v->reserve(8 * count);
    s.air.reserve(8 * count);
    for (auto* v : {&s.parent, &s.air_parent, &s.air_size}) v->reserve(8 * count);
    s.air_open.reserve(8 * count);
}

void build(Surface& s, const std::vector<_drop>& drops, int n) {
    resize(s, n);
    clear(s);
    s.drops.resize(drops.size());
    s.radius.resize(drops.size());
    for (std::size_t k = 0; k < drops.size(); ++k) {
        s.drops[k] = {std::clamp(drops[k].x, 0.0f, 1.0f), std::clamp(drops[k].y, 0.0f, 1.0f), drops[k].m};
        s.radius[k] = diskRadius(drops[k].m, n);
        stampDisk(s, s.drops[k].x, s.drops[k].y, s.radius[k]);
    }
    keepDropsInside(s);
    scanRows(s, false);
    chooseBridges(s);
    for (const Surface::Gap& g : s.gaps) {
        const _drop &p = s.drops[g.i], &q = s.drops[g.j];
        stampBridge(s, p.x, p.y, q.x, q.y, bridgeHalfWidth(s, g.i, g.j));
    }
    s.bridges = static_cast<int>(s.gaps.size());
    scanRows(s, true);
    measureArea(s);
}

void build(Surface& s, const std::vector<_particle*>& particles, int n) {
    s.liquid.clear();
    for (const _particle* q : particles)
        if (q->type == FLUID) s.liquid.push_back({q->pos[0], q->pos[1], q->mass});
    build(s, s.liquid, n);
}

int squarePolygon(const Surface& s, int a, int b, float out[6][2]) {
    const float phi[4] = {s.phi[sampleIndex(s, a, b)], s.phi[sampleIndex(s, a + 1, b)],
                          s.phi[sampleIndex(s, a + 1, b + 1)], s.phi[sampleIndex(s, a, b + 1)]};
    if (phi[0] >= 0.0f && phi[1] >= 0.0f && phi[2] >= 0.0f && phi[3] >= 0.0f) return 0;
    const float x0 = a * s.h, x1 = (a + 1) * s.h, y0 = b * s.h, y1 = (b + 1) * s.h;
    const float c[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    return implicit::liquidPolygon(phi, c, out);
}

bool contains(const Surface& s, float x, float y) {
    if (s.m == 0) return false;
    const int a = std::clamp(static_cast<int>(x / s.h), 0, s.m - 1);
    const int b = std::clamp(static_cast<int>(y / s.h), 0, s.m - 1);
    const float* row = &s.phi[sampleIndex(s, a, b)];
    const float* above = row + (s.m + 1);
    if (row[0] < 0.0f && row[1] < 0.0f && above[0] < 0.0f && above[1] < 0.0f) return true;
    float polygon[6][2];
    const int count = squarePolygon(s, a, b, polygon);
    if (count < 3) return false;
    // The corners are floats a * h, so a point on a square's side may be
    // rounded a few units of the last place outside it; a ten-thousandth of
    // a sample spacing is far below anything drawn.
    const double slack = 1e-4 * s.h;
    for (int k = 0; k < count; ++k) {
        const int l = (k + 1) % count;
        const double ex = static_cast<double>(polygon[l][0]) - polygon[k][0];
        const double ey = static_cast<double>(polygon[l][1]) - polygon[k][1];
        const double cross = ex * (static_cast<double>(y) - polygon[k][1]) - ey * (static_cast<double>(x) - polygon[k][0]);
        if (cross < 0.0 && cross < -slack * std::sqrt(ex * ex + ey * ey)) return false;
    }
    return true;
}

int pieceAt(const Surface& s, float x, float y) {
    if (!contains(s, x, y)) return -1;
    const int a = std::clamp(static_cast<int>(x / s.h), 0, s.m - 1);
    const int b = std::clamp(static_cast<int>(y / s.h), 0, s.m - 1);
    for (int db = 0; db < 2; ++db)
        for (int da = 0; da < 2; ++da) {
            if (s.phi[sampleIndex(s, a + da, b + db)] >= 0.0f) continue;
            const Surface::Run* run = findRun(s.runs, s.row_runs, a + da, b + db);
            if (run == nullptr) run = findRun(s.filled, s.row_filled, a + da, b + db);
            if (run != nullptr) return run->piece;
        }
    return -1;
}

}  // namespace mass_surface
