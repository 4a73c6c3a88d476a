// Wall boundary condition and velocity extrapolation on the global face grid.
#include "grid/boundary.h"

#include "core/alloc2d.h"
#include "core/constants.h"
#include "core/state.h"

using brisel::N;
using brisel::NF;

namespace {

// A face separating a wall cell from a non-wall cell carries no flow.
bool blocks(char a, char b) { return (a == WALL) != (b == WALL); }

// The faces of one orientation: x-faces (dir 0) span NF x N, y-faces
// (dir 1) N x NF. Face (i, j) lies between the cell `before` it (left or
// below, present when across > 0) and the cell `after` it (right or above,
// present when across < N).
// The orientation is a template argument, so each sweep compiles to plain
// index arithmetic.
template <int Dir>
struct FaceCells {
    static constexpr int dir = Dir;
    static constexpr int width() { return dir == 0 ? NF : N; }
    static constexpr int height() { return dir == 0 ? N : NF; }
    static bool contains(int i, int j) { return i >= 0 && i < width() && j >= 0 && j < height(); }
    // Index of the face along its own normal.
    static int across(int i, int j) { return dir == 0 ? i : j; }
    static char before(int i, int j) { return dir == 0 ? A[i - 1][j] : A[i][j - 1]; }
    static char after(int i, int j) { return A[i][j]; }
};

// Scratch of the extrapolation, one pair per face orientation, kept across
// calls: mark = at least one adjacent cell is liquid, wall_mark = every
// adjacent cell is a wall.
char** mark[2] = {nullptr, nullptr};
char** wall_mark[2] = {nullptr, nullptr};

// Serial: a few operations per face, far less than waking threads costs.
template <class Faces>
void markFaces(Faces f) {
    for (int j = 0; j < f.height(); ++j)
        for (int i = 0; i < f.width(); ++i) {
            const int a = f.across(i, j);
            const bool has_before = a > 0;
            const bool has_after = a < N;
            // A box-edge face has one cell; the missing one is never liquid
            // and does not stop the face from counting as buried in walls.
            const char before = has_before ? f.before(i, j) : static_cast<char>(WALL);
            const char after = has_after ? f.after(i, j) : static_cast<char>(WALL);
            mark[f.dir][i][j] = (has_before && before == FLUID) || (has_after && after == FLUID);
            wall_mark[f.dir][i][j] = before == WALL && after == WALL;
        }
}

// Every face buried in walls takes the mean of its liquid-adjacent
// neighbour faces. The new values go straight into u: a face that changes
// has mark 0 and a face that is read has mark 1, so no average ever reads
// a value written in the same call, and the result is that of computing
// all new values from the old ones first.
template <class Faces>
void extrapolateFaces(Faces f) {
    const int dir = f.dir;
    float** v = u[dir];
    for (int i = 0; i < f.width(); ++i)
        for (int j = 0; j < f.height(); ++j) {
            if (mark[dir][i][j] != 0 || wall_mark[dir][i][j] != 1) continue;
            const int nb[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
            float sum = 0.0f;
            int count = 0;
            for (const auto& c : nb) {
                if (!f.contains(c[0], c[1]) || mark[dir][c[0]][c[1]] != 1) continue;
                sum += v[c[0]][c[1]];
                ++count;
            }
            if (count >= 1) v[i][j] = sum / count;
        }
}

}  // namespace

void enforce_boundary() {
    // Serial: a plain sweep over the faces.
    for (int i = 0; i <= N; ++i)
        for (int j = 0; j < N; ++j)
            if (i == 0 || i == N || blocks(A[i - 1][j], A[i][j])) u[0][i][j] = 0.0f;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j <= N; ++j)
            if (j == 0 || j == N || blocks(A[i][j - 1], A[i][j])) u[1][i][j] = 0.0f;
}

void extrapolate_velocity() {
    if (mark[0] == nullptr) {
        for (int dir = 0; dir < 2; ++dir) {
            mark[dir] = alloc2D<char>(NF);
            wall_mark[dir] = alloc2D<char>(NF);
        }
    }
    const FaceCells<0> xf;
    const FaceCells<1> yf;
    markFaces(xf);
    markFaces(yf);
    extrapolateFaces(xf);
    extrapolateFaces(yf);
}
