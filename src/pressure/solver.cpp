// Pressure projection: IC(0)-preconditioned conjugate gradients on the
// liquid cells, in single precision.
//
// The liquid is a few hundred of the 1600 cells, and only liquid cells carry
// meaning in the solver's vectors. So a solve first lists the liquid cells
// in row order (i ascending, j ascending) with what the matrix and the
// factor need of their neighbours, and the iteration runs on vectors over
// that list. Row order keeps every dot product and every substitution in
// the order of a sweep over the full grid that skips non-liquid cells.
#include "pressure/solver.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sim/alloc2d.h"
#include "sim/particle.h"
#include "sim/world.h"
#include "pressure/multigrid.h"
#include "pressure/sealed.h"
#include "pressure/solver_internal.h"

namespace {

// Convergence bounds: the mean squared residual over all n^2 cells, and the
// residual relative to the right-hand side; a solve stops once both hold.
// The mean bound alone is absolute: a pool at rest, whose divergence is only
// the step's gravity meeting the floor, meets it once the residual is down
// to a quarter of a percent, and the error left (the same every step, and
// not mirror-symmetric, as the factor's sweeps run left to right) keeps the
// pool moving at about 2e-4 units a second at grid 40, a sideways drift
// that tilts it until it sloshes. 1e-5 leaves about the rounding of the
// single-precision iteration, for a few iterations more.
constexpr double residual_tolerance = 1e-6;
constexpr double relative_tolerance = 1e-5;
// The largest right-hand side entry solved as it comes. A larger one is
// scaled down by a power of two first, so that no product or sum of the
// single-precision iteration overflows, whatever the divergence: with
// entries up to 2^32 the dot products stay near 2^64 times the matrix scale
// n^2 and the cell count (about 5e25 at n = 40), far inside the float range
// of 3.4e38. A power of two changes no rounding, so the scaled solve is the
// unscaled one with every value scaled alike. An ordinary step's entries
// are a few hundred and are never scaled.
constexpr float max_rhs = 4294967296.0f;

// The power of two 2^e (e >= 0) that the right-hand side b is divided by:
// 0 unless an entry exceeds max_rhs. A non-finite entry cannot be scaled
// away and leaves b as it is.
int rhsExponent(const std::vector<float>& b) {
    float largest = 0.0f;
    for (float v : b) largest = std::max(largest, std::fabs(v));
    if (!(largest > max_rhs) || !std::isfinite(largest)) return 0;
    int e = 0;
    std::frexp(largest / max_rhs, &e);  // largest / max_rhs = f * 2^e, f < 1
    return e;
}

// v times 2^e; with e = 0 (every ordinary solve) there is nothing to scale.
void scaleBy(std::vector<float>& v, int e) {
    if (e == 0) return;
    for (float& x : v) x = std::ldexp(x, e);
}

bool isFluid(char** A, int i, int j, int n) { return i >= 0 && i < n && j >= 0 && j < n && A[i][j] == FLUID; }

// Negative ratio of the liquid values across the surface: the factor that
// turns a liquid cell's pressure into its air neighbour's ghost pressure.
// L[m] < 0 in a liquid cell, so the min only guards the division.
double ghostRatio(float** L, int i, int j, int ni, int nj) {
    return static_cast<double>(L[ni][nj]) / std::min(1e-6, static_cast<double>(L[i][j]));
}

void fill(float** to, float value, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) to[i][j] = value;
}

// The liquid cells of one system and their couplings.
struct System {
    // One neighbour's share g of a matrix row: the float coef * x[index],
    // with the product in double. A liquid neighbour is itself (coef 1), a
    // wall or a box edge repeats the cell's own value (coef 1), an air
    // neighbour is the ghost value (the liquid-value ratio); an air
    // neighbour without the sub-cell rule adds nothing and has no term.
    // coef 1 rounds back to exactly x, so one form serves all three.
    struct Term {
        int index;
        double coef;
    };
    struct Cell {
        int i, j;
        int terms;
        // Every coef is 1 (no air neighbour with the sub-cell rule): then
        // each share is x[index] itself, and multiply() takes it so.
        bool unit;
        // An AIR cell among its neighbours inside the grid.
        bool air;
        Term term[4];
        // Liquid neighbours of the factor, as indices into the list; -1 for
        // none (not liquid, or outside the grid).
        int left, below, right, above;
    };

    int n = 0;
    std::vector<Cell> cells;
    // The factor's neighbours of every cell, the substitutions' only reads
    // of the list, packed: 16 bytes a cell instead of a Cell's 96.
    struct Links {
        int left, below, right, above;
    };
    std::vector<Links> links;
    std::vector<int> index;  // list index of cell (i, j) at i * n + j, -1 if not liquid
    // Scratch of precondition().
    mutable std::vector<float> padded_factor_, padded_result_;

    int size() const { return static_cast<int>(cells.size()); }

    // Without L (the factor alone needs none) no matrix terms are listed.
    // subcell 1: an air neighbour of a liquid cell holds the ghost pressure
    // (L[air] / L[liquid]) * p[liquid], which puts p = 0 on the
    // interpolated surface; 0: it holds 0 at its own centre.
    void build(char** A, float** L, int n_, int subcell) {
        n = n_;
        cells.clear();
        index.assign(static_cast<std::size_t>(n) * n, -1);
        for (int i = 0; i < n; ++i) {
            // The row in a local: a growing list calls the allocator, after
            // which the compiler would read A[i] anew.
            const char* const row = A[i];
            for (int j = 0; j < n; ++j)
                if (row[j] == FLUID) {
                    index[i * n + j] = size();
                    cells.push_back({i, j, 0, true, false, {}, -1, -1, -1, -1});
                }
        }
        // index is -1 exactly on the cells that are not liquid, so a
        // neighbour inside the grid is its index there.
        const int* const indices = index.data();
        const int last = n - 1;
        for (int m = 0; m < size(); ++m) {
            Cell& c = cells[m];
            const int i = c.i, j = c.j;
            // A neighbour across the box edge clamps to the cell itself and
            // so acts like a wall.
            const int nb[4][2] = {{std::min(i + 1, last), j},
                                  {std::max(i - 1, 0), j},
                                  {i, std::min(j + 1, last)},
                                  {i, std::max(j - 1, 0)}};
            for (const auto& o : nb) {
                const char flag = A[o[0]][o[1]];
                c.air = c.air || (flag != FLUID && flag != WALL);
                if (L == nullptr) continue;
                if (flag == FLUID)
                    c.term[c.terms++] = {indices[o[0] * n + o[1]], 1.0};
                else if (flag == WALL)
                    c.term[c.terms++] = {m, 1.0};
                else if (subcell)
                    c.term[c.terms++] = {m, ghostRatio(L, i, j, o[0], o[1])};
            }
            for (int t = 0; t < c.terms; ++t) c.unit = c.unit && c.term[t].coef == 1.0;
            c.left = i > 0 ? indices[(i - 1) * n + j] : -1;
            c.below = j > 0 ? indices[i * n + j - 1] : -1;
            c.right = i < last ? indices[(i + 1) * n + j] : -1;
            c.above = j < last ? indices[i * n + j + 1] : -1;
        }
        link();
    }

    void link() {
        links.resize(cells.size());
        for (std::size_t m = 0; m < cells.size(); ++m)
            links[m] = {cells[m].left, cells[m].below, cells[m].right, cells[m].above};
    }

    // The cells of `from` whose keep[m] is set, in the same order, with
    // their couplings. Whole regions are kept or left, so no coupling of a
    // kept cell leads to one that is left.
    void restrict(const System& from, const std::vector<char>& keep, std::vector<int>& renumber) {
        n = from.n;
        cells.clear();
        index.assign(static_cast<std::size_t>(n) * n, -1);
        renumber.assign(from.cells.size(), -1);
        for (int m = 0; m < from.size(); ++m)
            if (keep[m]) {
                renumber[m] = size();
                index[from.cells[m].i * n + from.cells[m].j] = size();
                cells.push_back(from.cells[m]);
            }
        auto to = [&](int m) { return m >= 0 ? renumber[m] : -1; };
        for (Cell& c : cells) {
            for (int t = 0; t < c.terms; ++t) c.term[t].index = renumber[c.term[t].index];
            c.left = to(c.left);
            c.below = to(c.below);
            c.right = to(c.right);
            c.above = to(c.above);
        }
        link();
    }

    // buildPreconditioner(A, L, P, n, subcell) on the listed cells only,
    // in row order as it goes, with the same arithmetic: the left and lower
    // neighbours' factors are those written just before. P keeps whatever
    // it held on the other cells, which no solve reads.
    void factor(char** A, float** L, float** P, int subcell) const {
        for (const Cell& c : cells) {
            const int i = c.i, j = c.j;
            float t = 4.0f;
            const int nb[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
            // A liquid neighbour (listed) changes nothing; the others are
            // taken in the same order as before.
            const int listed[4] = {c.left, c.right, c.below, c.above};
            for (int k = 0; k < 4; ++k) {
                if (listed[k] >= 0) continue;
                const int* const o = nb[k];
                const bool inside = o[0] >= 0 && o[0] < n && o[1] >= 0 && o[1] < n;
                if (!inside || A[o[0]][o[1]] == WALL)
                    t -= 1.0f;
                else if (A[o[0]][o[1]] == AIR && subcell)
                    t = static_cast<float>(t - ghostRatio(L, i, j, o[0], o[1]));
            }
            const float left = c.left >= 0 ? -P[i - 1][j] : 0.0f;
            const float below = c.below >= 0 ? -P[i][j - 1] : 0.0f;
            float e = t - left * left - below * below;
            if (e < 0.25f * t) e = t;
            if (!(e > 0.0f)) e = 1.0f;
            P[i][j] = 1.0f / std::sqrt(e);
        }
    }

    // pressure::findSealed(A, n, out) from the list: the same regions, found
    // by walking the listed couplings instead of the grid, numbered in the
    // same order (by their first cell in row order). `seen` is scratch.
    int findSealed(pressure::SealedRegions& out, std::vector<char>& seen) const {
        out.count = 0;
        out.label.assign(static_cast<std::size_t>(n) * n, -1);
        out.cells.clear();
        out.size.clear();
        seen.assign(cells.size(), 0);
        std::vector<int>& region = out.walk;
        for (int m = 0; m < size(); ++m) {
            if (seen[m]) continue;
            region.assign(1, m);
            seen[m] = 1;
            bool air = false;
            for (std::size_t next = 0; next < region.size(); ++next) {
                const Cell& c = cells[region[next]];
                air = air || c.air;
                for (const int o : {c.right, c.left, c.above, c.below})
                    if (o >= 0 && !seen[o]) {
                        seen[o] = 1;
                        region.push_back(o);
                    }
            }
            if (air) continue;
            for (const int k : region) out.label[cells[k].i * n + cells[k].j] = out.count;
            out.size.push_back(static_cast<int>(region.size()));
            ++out.count;
        }
        if (out.count > 0)
            for (const Cell& c : cells)
                if (out.label[c.i * n + c.j] >= 0) out.cells.push_back(c.i * n + c.j);
        return out.count;
    }

    void gather(float** grid, std::vector<float>& v) const {
        v.resize(cells.size());
        for (int m = 0; m < size(); ++m) v[m] = grid[cells[m].i][cells[m].j];
    }
    // Writes the liquid cells of grid only.
    void scatter(const std::vector<float>& v, float** grid) const {
        for (int m = 0; m < size(); ++m) grid[cells[m].i][cells[m].j] = v[m];
    }

    // out = matrix x: (4 x[m] - g1 - g2 - g3 - g4) / delta with delta = 1/n^2
    // as a float, the subtractions and the division in double.
    void multiply(const std::vector<float>& x, std::vector<float>& out) const {
        out.resize(cells.size());
        multiplyAndDot(x.data(), out.data());
    }

    // multiply(x, out) into out[0 … size), returning the dot product of
    // out and x as dot() sums it (in row order, as each row is made).
    float multiplyAndDot(const float* x, float* out) const {
        const float delta = static_cast<float>(1.0 / (n * n));
        float product = 0.0f;
        for (int m = 0; m < size(); ++m) {
            const Cell& c = cells[m];
            double sum = 4.0 * x[m];
            // coef 1 times a float in double rounds back to that float.
            if (c.unit && c.terms == 4)
                sum = (((sum - x[c.term[0].index]) - x[c.term[1].index]) - x[c.term[2].index]) - x[c.term[3].index];
            else if (c.unit)
                for (int t = 0; t < c.terms; ++t) sum -= x[c.term[t].index];
            else
                for (int t = 0; t < c.terms; ++t) sum -= static_cast<float>(c.term[t].coef * x[c.term[t].index]);
            out[m] = static_cast<float>(sum / delta);
            product += out[m] * x[m];
        }
        return product;
    }

    // The forward substitution of precondition() at cell m, on its padded
    // vectors: every listed neighbour it reads (left, below) comes before m.
    void forwardAt(int m, const float* Pp, float r, float* qp) const {
        const Links& c = links[m];
        float t = r;
        t += Pp[c.left] * qp[c.left];
        t += Pp[c.below] * qp[c.below];
        qp[m] = t * Pp[m];
    }
    // The backward substitution of precondition(), all cells.
    void backward(const float* Pp, const float* qp, float* zp) const {
        for (int m = size() - 1; m >= 0; --m) {
            const Links& c = links[m];
            float t = qp[m];
            t += Pp[m] * zp[c.right];
            t += Pp[m] * zp[c.above];
            zp[m] = t * Pp[m];
        }
    }

    // z = M^-1 r with the factor P (one value per listed cell): forward
    // substitution in row order, backward in reverse row order.
    //
    // The sweeps run on copies with a slot before the first cell, so that a
    // missing neighbour (index -1) reads a term of -0 without a branch: the
    // factor's slot holds -0 and the forward values' +0, so P q there is
    // -0, and the results' slot holds -0, which times a factor (positive
    // and finite) is -0 too; adding -0 leaves every sum as it is, -0 and
    // NaN included.
    void precondition(const std::vector<float>& P, const std::vector<float>& r, std::vector<float>& q,
                      std::vector<float>& z) const {
        const int count = size();
        q.resize(cells.size() + 1);
        padded_factor_.resize(cells.size() + 1);
        padded_result_.resize(cells.size() + 1);
        float* const Pp = padded_factor_.data() + 1;
        float* const qp = q.data() + 1;
        float* const zp = padded_result_.data() + 1;
        Pp[-1] = -0.0f;
        qp[-1] = 0.0f;
        zp[-1] = -0.0f;
        std::copy(P.begin(), P.end(), Pp);
        for (int m = 0; m < count; ++m) forwardAt(m, Pp, r[m], qp);
        backward(Pp, qp, zp);
        z.assign(zp, zp + count);
    }
};

// Dot product over the listed cells, single precision, row order.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
    float sum = 0.0f;
    for (std::size_t m = 0; m < a.size(); ++m) sum += a[m] * b[m];
    return sum;
}

// out = a + alpha b; out may be a or b.
void update(const std::vector<float>& a, const std::vector<float>& b, std::vector<float>& out, float alpha) {
    out.resize(a.size());
    for (std::size_t m = 0; m < a.size(); ++m) out[m] = a[m] + alpha * b[m];
}

// The solver's working memory, kept across solves: the system, the factor
// (as a grid and over the listed cells) and the vectors of the iteration.
struct SolverScratch {
    System S;
    // With sealed regions: the cells that touch air and the sealed cells,
    // each a system of its own.
    pressure::SealedRegions sealed;
    System open, closed;
    std::vector<char> keep, seen;
    std::vector<int> renumber;
    std::vector<double> sums;
    float** P = nullptr;
    int n = 0;
    std::vector<float> Ps, bs, xs, Ax;
    std::vector<float> r, z, s, q;
    std::vector<float> padded_factor, padded_forward, padded_result;  // of openConjugateGradients

    SolverScratch() = default;
    SolverScratch(const SolverScratch&) = delete;
    SolverScratch& operator=(const SolverScratch&) = delete;
    ~SolverScratch() { free2D(P); }

    float** factor(int cells) {
        if (n != cells) {
            free2D(P);
            P = alloc2D<float>(cells);
            n = cells;
        }
        return P;
    }
};

// Mean-free over every sealed region: `sealed` lists the cells of the
// system in the system's order.
void removeMeans(const pressure::SealedRegions& sealed, std::vector<double>& sums, std::vector<float>& v) {
    pressure::removeMeans(
        sealed, sums, [&](int k) { return static_cast<double>(v[k]); },
        [&](int k, double value) { v[k] = static_cast<float>(value); });
}

// conjugateGradients without sealed regions, with its passes over the
// vectors fused where one pass can take what the next one needs: the
// product matrix s and its dot product with s in one pass; the updates of x
// and r, the squared residual and the forward substitution of the next
// preconditioning in another (a cell's substitution reads the new r at the
// cell and the substituted values of cells before it in the list, all made
// by then). Every sum adds the same terms in the same order, so x and the
// iterations are those of the pass-by-pass form; the substitution made for
// the last residual, when it meets the bounds, goes unused. The factor and
// the preconditioned residual stay in padded vectors (the slot before the
// first cell as precondition() sets it) for the whole solve.
int openConjugateGradients(SolverScratch& w, const System& S, const std::vector<float>& P, const std::vector<float>& b,
                           std::vector<float>& x, double tolerance) {
    std::vector<float>& r = w.r;
    std::vector<float>& s = w.s;
    std::vector<float>& As = w.z;
    const int count = S.size();
    const int cells = S.n * S.n;
    x.assign(b.size(), 0.0f);
    r = b;
    const double relative_bound = relative_tolerance * relative_tolerance * static_cast<double>(dot(b, b));
    w.padded_factor.resize(static_cast<std::size_t>(count) + 1);
    w.padded_forward.resize(static_cast<std::size_t>(count) + 1);
    w.padded_result.resize(static_cast<std::size_t>(count) + 1);
    float* const Pp = w.padded_factor.data() + 1;
    float* const qp = w.padded_forward.data() + 1;
    float* const zp = w.padded_result.data() + 1;
    Pp[-1] = -0.0f;
    qp[-1] = 0.0f;
    zp[-1] = -0.0f;
    std::copy(P.begin(), P.end(), Pp);
    for (int m = 0; m < count; ++m) S.forwardAt(m, Pp, r[m], qp);
    S.backward(Pp, qp, zp);
    s.assign(zp, zp + count);
    As.resize(static_cast<std::size_t>(count));
    float* const xv = x.data();
    float* const rv = r.data();
    float* const sv = s.data();
    float* const Av = As.data();
    float rho = 0.0f;
    for (int m = 0; m < count; ++m) rho += zp[m] * rv[m];
    int iterations = 0;
    for (int it = 0; it < cells; ++it) {
        if (rho == 0.0f) break;
        const float sigma = S.multiplyAndDot(sv, Av);
        if (sigma == 0.0f) break;
        const float alpha = rho / sigma;
        for (int m = 0; m < count; ++m) xv[m] = xv[m] + alpha * sv[m];
        float squares = 0.0f;
        for (int m = 0; m < count; ++m) {
            rv[m] = rv[m] + -alpha * Av[m];
            squares += rv[m] * rv[m];
            S.forwardAt(m, Pp, rv[m], qp);
        }
        ++iterations;
        const float mean = squares / static_cast<float>(cells);
        if (static_cast<double>(mean) < tolerance && static_cast<double>(squares) <= relative_bound) break;
        S.backward(Pp, qp, zp);
        float rho_new = 0.0f;
        for (int m = 0; m < count; ++m) rho_new += zp[m] * rv[m];
        const float beta = rho_new / rho;
        for (int m = 0; m < count; ++m) sv[m] = zp[m] + beta * sv[m];
        rho = rho_new;
    }
    return iterations;
}

// Preconditioned conjugate gradients for matrix x = b from x = 0, on the
// listed cells, until the mean squared residual is below `tolerance` and the
// residual is at most relative_tolerance times b; returns the iterations
// taken. With `sealed` (a system of sealed regions only, b mean-free on
// each) the residual and the preconditioned residual are kept mean-free on
// every region, so that the search stays in the range of the singular
// matrix and x gains no constant.
int conjugateGradients(SolverScratch& w, const System& S, const std::vector<float>& P, const std::vector<float>& b,
                       std::vector<float>& x, double tolerance, const pressure::SealedRegions* sealed = nullptr) {
    if (sealed == nullptr) return openConjugateGradients(w, S, P, b, x, tolerance);
    std::vector<float>& r = w.r;
    std::vector<float>& z = w.z;
    std::vector<float>& s = w.s;
    std::vector<float>& q = w.q;
    const int cells = S.n * S.n;
    x.assign(b.size(), 0.0f);
    r = b;
    // Squared, as the residual sums are compared with it.
    const double relative_bound = relative_tolerance * relative_tolerance * static_cast<double>(dot(b, b));
    S.precondition(P, r, q, z);
    if (sealed != nullptr) removeMeans(*sealed, w.sums, z);
    s = z;
    float rho = dot(z, r);
    int iterations = 0;
    for (int it = 0; it < cells; ++it) {
        // A zero rho (right-hand side 0 on every liquid cell, or no liquid
        // cell at all) means x = 0 already solves the system; a zero sigma
        // gives no step. Either way alpha would be 0/0 and poison x.
        if (rho == 0.0f) break;
        S.multiply(s, z);
        const float sigma = dot(z, s);
        if (sigma == 0.0f) break;
        const float alpha = rho / sigma;
        update(x, s, x, alpha);
        update(r, z, r, -alpha);
        if (sealed != nullptr) removeMeans(*sealed, w.sums, r);
        ++iterations;
        // The mean is over all n^2 cells, not just the liquid ones.
        const float squares = dot(r, r);
        const float mean = squares / static_cast<float>(cells);
        if (static_cast<double>(mean) < tolerance && static_cast<double>(squares) <= relative_bound) break;
        S.precondition(P, r, q, z);
        if (sealed != nullptr) removeMeans(*sealed, w.sums, z);
        const float rho_new = dot(z, r);
        update(z, s, s, rho_new / rho);
        rho = rho_new;
    }
    return iterations;
}

// Solves system S with the factor grid P for the right-hand side on the
// grid b, writing the pressure into the grid p (S's cells only); adds the
// squared residual norm of that pressure to `squares` and returns the
// iterations taken. `sealed`: S holds exactly the sealed regions, in the
// order of sealed->cells.
int solveSystem(SolverScratch& w, const System& S, float** P, float** b, float** p,
                const pressure::SealedRegions* sealed, double& squares) {
    std::vector<float>& Ps = w.Ps;
    std::vector<float>& bs = w.bs;
    std::vector<float>& xs = w.xs;
    std::vector<float>& Ax = w.Ax;
    S.gather(P, Ps);
    S.gather(b, bs);
    // The flux through a sealed region's closed sides is zero, so its
    // divergence sums to zero but for rounding; without that the system
    // would have no solution.
    if (sealed != nullptr) {
        removeMeans(*sealed, w.sums, bs);
        S.scatter(bs, b);  // b keeps the right-hand side solved
    }
    // A huge right-hand side is solved scaled down (the tolerance with it,
    // squared like the residual it bounds) and the pressure scaled back up.
    const int e = rhsExponent(bs);
    scaleBy(bs, -e);
    const int iterations = conjugateGradients(w, S, Ps, bs, xs, std::ldexp(residual_tolerance, -2 * e), sealed);
    // A sealed region's pressure is the one of zero mean.
    if (sealed != nullptr) removeMeans(*sealed, w.sums, xs);
    // Residual of the final pressure: b - matrix p over the cells, taken on
    // the scaled system, where it cannot overflow either.
    S.multiply(xs, Ax);
    update(bs, Ax, Ax, -1.0f);
    squares += std::ldexp(static_cast<double>(dot(Ax, Ax)), 2 * e);
    scaleBy(xs, e);
    S.scatter(xs, p);
    return iterations;
}

}  // namespace

namespace solver {
namespace internal {

void compute_Ax(char** A, float** L, float** x, float** out, int n, int subcell) {
    System S;
    std::vector<float> xs, outs;
    S.build(A, L, n, subcell);
    S.gather(x, xs);
    S.multiply(xs, outs);
    fill(out, 0.0f, n);
    S.scatter(outs, out);
}

void buildPreconditioner(char** A, float** L, float** P, int n, int subcell) {
    fill(P, 0.0f, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (A[i][j] != FLUID) continue;
            // Diagonal of the unscaled matrix (matrix / n^2).
            float t = 4.0f;
            const int nb[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
            for (const auto& c : nb) {
                const bool inside = c[0] >= 0 && c[0] < n && c[1] >= 0 && c[1] < n;
                if (!inside || A[c[0]][c[1]] == WALL)
                    t -= 1.0f;
                else if (A[c[0]][c[1]] == AIR && subcell)
                    t = static_cast<float>(t - ghostRatio(L, i, j, c[0], c[1]));
            }
            // Plain IC(0): only the couplings to the already factored left and
            // lower liquid neighbours (each -1) reduce the pivot.
            const float left = isFluid(A, i - 1, j, n) ? -P[i - 1][j] : 0.0f;
            const float below = isFluid(A, i, j - 1, n) ? -P[i][j - 1] : 0.0f;
            float e = t - left * left - below * below;
            // A pivot eaten away by the couplings would make the factor blow
            // up; the diagonal keeps it usable.
            if (e < 0.25f * t) e = t;
            // A cell walled in on all four sides has a zero row (t = 0): its
            // pressure couples to nothing, and the sealed-region solve
            // holds it at 0. Any finite pivot leaves it so.
            if (!(e > 0.0f)) e = 1.0f;
            P[i][j] = 1.0f / std::sqrt(e);
        }
    }
}

void listedFactor(char** A, float** L, float** P, int n, int subcell) {
    System S;
    S.build(A, L, n, subcell);
    S.factor(A, L, P, subcell);
}

int listedSealed(char** A, float** L, int n, pressure::SealedRegions& out) {
    System S;
    std::vector<char> seen;
    S.build(A, L, n, 1);
    return S.findSealed(out, seen);
}

void applyPreconditioner(float** z, float** r, float** P, char** A, int n) {
    System S;
    std::vector<float> Ps, rs, qs, zs;
    // The factor does not read L.
    S.build(A, nullptr, n, 0);
    S.gather(P, Ps);
    S.gather(r, rs);
    S.precondition(Ps, rs, qs, zs);
    S.scatter(zs, z);
}

}  // namespace internal

float solve(brisel::World& w) { return solve(w, w.A, w.L, w.p, w.d, w.grid.n); }

float solve(brisel::World& w, char** A, float** L, float** p, float** d, int n) {
    if (w.pressure_solver == brisel::PressureSolver::multigrid) return multigrid::solve(w, A, L, p, d, n);
    SolverScratch& scratch = w.scratch.get<SolverScratch>();
    float** P = scratch.factor(n);
    // The system is (negative Laplacian) p = -divergence.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) d[i][j] = -d[i][j];
    // The factor and the sealed regions from the list of liquid cells, as
    // buildPreconditioner and pressure::findSealed find them from the grid.
    scratch.S.build(A, L, n, w.subcell);
    scratch.S.factor(A, L, P, w.subcell);
    fill(p, 0.0f, n);
    double squares = 0.0;
    if (scratch.S.findSealed(scratch.sealed, scratch.seen) == 0) {
        w.cg_iterations = solveSystem(scratch, scratch.S, P, d, p, nullptr, squares);
    } else {
        // The liquid that touches air is solved as it would be without the
        // sealed regions, which share no coupling with it; the sealed
        // regions are solved on their own, up to their constants.
        const System& S = scratch.S;
        scratch.keep.resize(S.cells.size());
        for (int m = 0; m < S.size(); ++m)
            scratch.keep[m] = scratch.sealed.label[S.cells[m].i * n + S.cells[m].j] < 0;
        scratch.open.restrict(S, scratch.keep, scratch.renumber);
        for (char& k : scratch.keep) k = !k;
        scratch.closed.restrict(S, scratch.keep, scratch.renumber);
        w.cg_iterations = solveSystem(scratch, scratch.open, P, d, p, nullptr, squares) +
                          solveSystem(scratch, scratch.closed, P, d, p, &scratch.sealed, squares);
    }
    return static_cast<float>(std::sqrt(squares) / (n * n));
}

}  // namespace solver
