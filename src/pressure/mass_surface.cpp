#include "pressure/mass_surface.h"

#include <algorithm>
#include <cmath>

#include "core/particle.h"

namespace mass_surface {

namespace {

// A disk of 0.296 cells per square root of mass: on the scene's lattice of
// unit-mass particles half a cell apart, the scalloped edge of a row of such
// disks reaches on average half a spacing beyond the row's centres, so a
// block is drawn at the area its particles stand for, edges included.
constexpr float disk_cells_per_root_mass = 0.296f;
// Below this a disk would fall between the samples.
constexpr float smallest_disk_cells = 0.1f;
// Two disks count as touching when they overlap by half a sample spacing:
// less than that and the samples may not see the overlap, so such a pair
// is bridged like one that does not touch.
constexpr float touch_overlap_samples = 0.5f;
// A bridge between two disks is half as thick as the thinner disk (a row of
// particles carries about that much liquid between its centres), but never
// thinner than the samples can follow at any angle.
constexpr float bridge_share_of_radius = 0.5f;
constexpr float thinnest_bridge_samples = 0.6f;

int sampleIndex(const Surface& s, int a, int b) { return b * (s.m + 1) + a; }

// Sizes the surface for n cells; the first build and a change of grid size
// start from an empty region.
void resize(Surface& s, int n) {
    if (s.n == n) return;
    s.n = n;
    s.m = n * fine;
    s.h = 1.0f / static_cast<float>(s.m);
    const std::size_t samples = static_cast<std::size_t>(s.m + 1) * static_cast<std::size_t>(s.m + 1);
    s.phi.assign(samples, 1.5f * s.h);
    s.piece.assign(samples, -1);
    s.mark.assign(samples, 0);
    s.row_lo.assign(s.m + 1, s.m + 1);
    s.row_hi.assign(s.m + 1, -1);
}

// Value of a sample no disk or bridge reaches: above every value a neighbour
// of a liquid sample can have (less than one spacing), so that the cut of
// every square at the edge of the liquid is the one of the true distances.
float farValue(const Surface& s) { return 1.5f * s.h; }

// Puts every sample the previous build lowered back to the far value.
void clear(Surface& s) {
    const float far = farValue(s);
    for (int b = 0; b <= s.m; ++b) {
        for (int a = s.row_lo[b]; a <= s.row_hi[b]; ++a) {
            s.phi[sampleIndex(s, a, b)] = far;
            s.piece[sampleIndex(s, a, b)] = -1;
        }
        s.row_lo[b] = s.m + 1;
        s.row_hi[b] = -1;
    }
}

void widenRow(Surface& s, int b, int lo, int hi) {
    s.row_lo[b] = std::min(s.row_lo[b], lo);
    s.row_hi[b] = std::max(s.row_hi[b], hi);
}

// Lowers the samples near the segment from p to q (a point when p = q) to
// their distance from it minus `half_width`.
void stamp(Surface& s, float px, float py, float qx, float qy, float half_width) {
    const float reach = half_width + farValue(s);
    const auto first = [&s, reach](float lo) {
        return std::max(0, static_cast<int>(std::ceil((lo - reach) / s.h)));
    };
    const auto last = [&s, reach](float hi) {
        return std::min(s.m, static_cast<int>(std::floor((hi + reach) / s.h)));
    };
    const int a0 = first(std::min(px, qx)), a1 = last(std::max(px, qx));
    const int b0 = first(std::min(py, qy)), b1 = last(std::max(py, qy));
    const float ex = qx - px, ey = qy - py;
    const float length2 = ex * ex + ey * ey;
    for (int b = b0; b <= b1; ++b) {
        widenRow(s, b, a0, a1);
        for (int a = a0; a <= a1; ++a) {
            float dx = a * s.h - px, dy = b * s.h - py;
            if (length2 > 0.0f) {
                const float t = std::clamp((dx * ex + dy * ey) / length2, 0.0f, 1.0f);
                dx -= t * ex;
                dy -= t * ey;
            }
            const float value = std::sqrt(dx * dx + dy * dy) - half_width;
            float& sample = s.phi[sampleIndex(s, a, b)];
            if (value < sample) sample = value;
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

// Joins the pieces of k and l; the smaller index stays the root, so the
// outcome depends on the particles' order only.
bool unite(std::vector<int>& parent, int k, int l) {
    k = root(parent, k);
    l = root(parent, l);
    if (k == l) return false;
    if (l < k) std::swap(k, l);
    parent[l] = k;
    return true;
}

// Bins of one cell over the unit square, as a counting sort of the drops.
void binDrops(Surface& s) {
    const int n = s.n;
    const int count = static_cast<int>(s.drops.size());
    s.bin_start.assign(static_cast<std::size_t>(n) * n + 1, 0);
    s.bin_items.resize(count);
    const auto binOf = [n](const _drop& d) {
        const int i = std::min(n - 1, static_cast<int>(d.x * n));
        const int j = std::min(n - 1, static_cast<int>(d.y * n));
        return j * n + i;
    };
    for (const _drop& d : s.drops) ++s.bin_start[binOf(d) + 1];
    for (int b = 0; b < n * n; ++b) s.bin_start[b + 1] += s.bin_start[b];
    std::vector<int>& next = s.stack;  // fill position of every bin
    next.assign(s.bin_start.begin(), s.bin_start.end() - 1);
    for (int k = 0; k < count; ++k) s.bin_items[next[binOf(s.drops[k])]++] = k;
}

// Calls visit(l) for every drop l > k in the bins within `reach` bins of k's.
template <class Visit>
void forNeighbours(const Surface& s, int k, int reach, Visit&& visit) {
    const int n = s.n;
    const int i = std::min(n - 1, static_cast<int>(s.drops[k].x * n));
    const int j = std::min(n - 1, static_cast<int>(s.drops[k].y * n));
    for (int bj = std::max(0, j - reach); bj <= std::min(n - 1, j + reach); ++bj)
        for (int bi = std::max(0, i - reach); bi <= std::min(n - 1, i + reach); ++bi) {
            const int bin = bj * n + bi;
            for (int e = s.bin_start[bin]; e < s.bin_start[bin + 1]; ++e)
                if (s.bin_items[e] > k) visit(s.bin_items[e]);
        }
}

float gap2(const _drop& p, const _drop& q) {
    const float dx = q.x - p.x, dy = q.y - p.y;
    return dx * dx + dy * dy;
}

// The bridges: touching disks form pieces; then, shortest gap first, a gap
// of at most two cells is bridged where it joins two pieces that are still
// apart. Leaves the bridged pairs in s.gaps.
void chooseBridges(Surface& s) {
    const int count = static_cast<int>(s.drops.size());
    s.parent.resize(count);
    for (int k = 0; k < count; ++k) s.parent[k] = k;
    binDrops(s);
    const float overlap = touch_overlap_samples * s.h;
    const float largest_radius = count > 0 ? *std::max_element(s.radius.begin(), s.radius.end()) : 0.0f;
    const int touch_reach = static_cast<int>(std::ceil(2.0f * largest_radius * s.n));
    for (int k = 0; k < count; ++k)
        forNeighbours(s, k, touch_reach, [&](int l) {
            const float touch = s.radius[k] + s.radius[l] - overlap;
            if (touch > 0.0f && gap2(s.drops[k], s.drops[l]) < touch * touch) unite(s.parent, k, l);
        });
    for (int k = 0; k < count; ++k) s.parent[k] = root(s.parent, k);

    // A bin whose drops all lie in one piece is marked with it, so that the
    // inside of a pool (where no gap can join two pieces) is passed over.
    const int bins = s.n * s.n;
    std::vector<int>& bin_piece = s.touched;
    bin_piece.assign(bins, -1);
    for (int b = 0; b < bins; ++b) {
        int piece = -1;
        for (int e = s.bin_start[b]; e < s.bin_start[b + 1]; ++e) {
            const int p = s.parent[s.bin_items[e]];
            piece = piece == -1 || piece == p ? p : -2;
        }
        bin_piece[b] = piece;
    }
    const float widest = widestBridge(s.n);
    const int reach = static_cast<int>(std::ceil(widest * s.n));
    s.gaps.clear();
    for (int k = 0; k < count; ++k) {
        const int piece = s.parent[k];
        const int i = std::min(s.n - 1, static_cast<int>(s.drops[k].x * s.n));
        const int j = std::min(s.n - 1, static_cast<int>(s.drops[k].y * s.n));
        bool alone = true;
        for (int bj = std::max(0, j - reach); alone && bj <= std::min(s.n - 1, j + reach); ++bj)
            for (int bi = std::max(0, i - reach); bi <= std::min(s.n - 1, i + reach); ++bi) {
                const int p = bin_piece[bj * s.n + bi];
                if (p != -1 && p != piece) {
                    alone = false;
                    break;
                }
            }
        if (alone) continue;
        forNeighbours(s, k, reach, [&](int l) {
            if (s.parent[l] == piece) return;
            const float d2 = gap2(s.drops[k], s.drops[l]);
            if (d2 <= widest * widest) s.gaps.push_back({std::sqrt(d2), k, l});
        });
    }
    std::sort(s.gaps.begin(), s.gaps.end(), [](const Surface::Gap& p, const Surface::Gap& q) {
        if (p.d != q.d) return p.d < q.d;
        return p.i != q.i ? p.i < q.i : p.j < q.j;
    });
    std::size_t kept = 0;
    for (const Surface::Gap& g : s.gaps)
        if (unite(s.parent, g.i, g.j)) s.gaps[kept++] = g;
    s.gaps.resize(kept);
}

float bridgeHalfWidth(const Surface& s, int k, int l) {
    return std::max(bridge_share_of_radius * std::min(s.radius[k], s.radius[l]), thinnest_bridge_samples * s.h);
}

bool onBorder(const Surface& s, int a, int b) { return a == 0 || b == 0 || a == s.m || b == s.m; }

// Enclosed air pockets no larger than one unit of mass's area, (fine / 2)^2
// samples, are filled: the lattice of a resting pool leaves such specks
// between its disks, and a sheet that folds over traps them. Floods start
// from air samples next to the liquid and stop as soon as they grow past
// that size or reach the border, so open air is never walked far.
void fillPockets(Surface& s) {
    const int largest = (fine / 2) * (fine / 2);
    enum : signed char { unseen = 0, in_flood = 1, open = 2 };
    std::vector<int>& flood = s.stack;
    s.touched.clear();
    s.pockets_filled = 0;
    const auto air = [&s](int a, int b) { return s.phi[sampleIndex(s, a, b)] >= 0.0f; };
    for (int b = 1; b < s.m; ++b) {
        for (int a = std::max(1, s.row_lo[b]); a <= std::min(s.m - 1, s.row_hi[b]); ++a) {
            if (!air(a, b) || s.mark[sampleIndex(s, a, b)] != unseen) continue;
            if (air(a - 1, b) && air(a + 1, b) && air(a, b - 1) && air(a, b + 1)) continue;
            flood.clear();
            flood.push_back(sampleIndex(s, a, b));
            s.mark[flood.back()] = in_flood;
            bool enclosed = true;
            for (std::size_t next = 0; enclosed && next < flood.size(); ++next) {
                const int fa = flood[next] % (s.m + 1), fb = flood[next] / (s.m + 1);
                if (onBorder(s, fa, fb)) {
                    enclosed = false;
                    break;
                }
                const int around[4][2] = {{fa - 1, fb}, {fa + 1, fb}, {fa, fb - 1}, {fa, fb + 1}};
                for (const auto& at : around) {
                    if (!air(at[0], at[1])) continue;
                    const int e = sampleIndex(s, at[0], at[1]);
                    if (s.mark[e] == in_flood) continue;
                    if (s.mark[e] == open || static_cast<int>(flood.size()) >= largest) {
                        enclosed = false;
                        break;
                    }
                    s.mark[e] = in_flood;
                    flood.push_back(e);
                }
            }
            for (int e : flood) {
                s.touched.push_back(e);
                if (enclosed) {
                    s.phi[e] = -0.5f * s.h;
                    s.mark[e] = unseen;
                } else {
                    s.mark[e] = open;
                }
            }
            if (enclosed) ++s.pockets_filled;
        }
    }
    for (int e : s.touched) s.mark[e] = unseen;
}

// A particle whose point the cut of its square leaves outside (a disk
// barely holding a sample, seen across the square's diagonal) gets the
// whole square.
void keepDropsInside(Surface& s) {
    for (const _drop& d : s.drops) {
        if (contains(s, d.x, d.y)) continue;
        const int a = std::min(s.m - 1, static_cast<int>(d.x / s.h));
        const int b = std::min(s.m - 1, static_cast<int>(d.y / s.h));
        for (int db = 0; db < 2; ++db) {
            widenRow(s, b + db, a, a + 1);
            for (int da = 0; da < 2; ++da) {
                float& sample = s.phi[sampleIndex(s, a + da, b + db)];
                sample = std::min(sample, -0.5f * s.h);
            }
        }
    }
}

// Pieces of the drawn region: liquid samples joined across edges and
// diagonals, since the polygon of a square joins all its liquid corners.
void labelPieces(Surface& s) {
    std::vector<int>& todo = s.stack;
    s.pieces = 0;
    for (int b = 0; b <= s.m; ++b) {
        for (int a = s.row_lo[b]; a <= s.row_hi[b]; ++a) {
            const int start = sampleIndex(s, a, b);
            if (s.phi[start] >= 0.0f || s.piece[start] != -1) continue;
            const int label = s.pieces++;
            s.piece[start] = label;
            todo.assign(1, start);
            while (!todo.empty()) {
                const int e = todo.back();
                todo.pop_back();
                const int ea = e % (s.m + 1), eb = e / (s.m + 1);
                for (int nb = std::max(0, eb - 1); nb <= std::min(s.m, eb + 1); ++nb)
                    for (int na = std::max(0, ea - 1); na <= std::min(s.m, ea + 1); ++na) {
                        const int f = sampleIndex(s, na, nb);
                        if (s.phi[f] < 0.0f && s.piece[f] == -1) {
                            s.piece[f] = label;
                            todo.push_back(f);
                        }
                    }
            }
        }
    }
}

double polygonArea(const float points[6][2], int count) {
    double twice = 0.0;
    for (int k = 0; k < count; ++k) {
        const int l = (k + 1) % count;
        twice += static_cast<double>(points[k][0]) * points[l][1] - static_cast<double>(points[l][0]) * points[k][1];
    }
    return 0.5 * twice;
}

}  // namespace

float diskRadius(float mass, int n) {
    const float cell = 1.0f / static_cast<float>(n);
    return std::max(smallest_disk_cells, disk_cells_per_root_mass * std::sqrt(std::max(0.0f, mass))) * cell;
}

float widestBridge(int n) { return 2.0f / static_cast<float>(n); }

void build(Surface& s, const std::vector<_drop>& drops, int n) {
    resize(s, n);
    clear(s);
    s.drops.resize(drops.size());
    s.radius.resize(drops.size());
    for (std::size_t k = 0; k < drops.size(); ++k) {
        s.drops[k] = {std::clamp(drops[k].x, 0.0f, 1.0f), std::clamp(drops[k].y, 0.0f, 1.0f), drops[k].m};
        s.radius[k] = diskRadius(drops[k].m, n);
    }
    chooseBridges(s);
    for (std::size_t k = 0; k < s.drops.size(); ++k) stamp(s, s.drops[k].x, s.drops[k].y, s.drops[k].x, s.drops[k].y, s.radius[k]);
    for (const Surface::Gap& g : s.gaps) {
        const _drop &p = s.drops[g.i], &q = s.drops[g.j];
        stamp(s, p.x, p.y, q.x, q.y, bridgeHalfWidth(s, g.i, g.j));
    }
    s.bridges = static_cast<int>(s.gaps.size());
    keepDropsInside(s);
    fillPockets(s);
    labelPieces(s);
    s.area = 0.0;
    forEachPolygon(s, [&s](const float points[6][2], int count) { s.area += polygonArea(points, count); });
}

void build(Surface& s, const std::vector<_particle*>& particles, int n) {
    std::vector<_drop> liquid;
    liquid.reserve(particles.size());
    for (const _particle* q : particles)
        if (q->type == FLUID) liquid.push_back({q->pos[0], q->pos[1], q->mass});
    build(s, liquid, n);
}

int squarePolygon(const Surface& s, int a, int b, float out[6][2]) {
    const float phi[4] = {s.phi[sampleIndex(s, a, b)], s.phi[sampleIndex(s, a + 1, b)],
                          s.phi[sampleIndex(s, a + 1, b + 1)], s.phi[sampleIndex(s, a, b + 1)]};
    const float x0 = a * s.h, x1 = (a + 1) * s.h, y0 = b * s.h, y1 = (b + 1) * s.h;
    const float c[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    return implicit::liquidPolygon(phi, c, out);
}

bool contains(const Surface& s, float x, float y) {
    if (s.m == 0) return false;
    const int a = std::clamp(static_cast<int>(x / s.h), 0, s.m - 1);
    const int b = std::clamp(static_cast<int>(y / s.h), 0, s.m - 1);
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
        if (cross < -slack * std::hypot(ex, ey)) return false;
    }
    return true;
}

int pieceAt(const Surface& s, float x, float y) {
    if (!contains(s, x, y)) return -1;
    const int a = std::clamp(static_cast<int>(x / s.h), 0, s.m - 1);
    const int b = std::clamp(static_cast<int>(y / s.h), 0, s.m - 1);
    for (int db = 0; db < 2; ++db)
        for (int da = 0; da < 2; ++da) {
            const int label = s.piece[sampleIndex(s, a + da, b + db)];
            if (label != -1) return label;
        }
    return -1;
}

}  // namespace mass_surface
