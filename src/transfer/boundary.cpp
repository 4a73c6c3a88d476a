// Wall boundary condition and velocity extrapolation on the global face grid.
#include "transfer/boundary.h"

#include "sim/alloc2d.h"
#include "sim/constants.h"
#include "parallel/parallel.h"
#include "sim/world.h"
#include "transfer/obstacles.h"

using brisel::World;

namespace {

// A face separating a wall cell from a non-wall cell carries no flow.
bool blocks(char a, char b) { return (a == WALL) != (b == WALL); }

// The faces of one orientation on an n-cell grid: x-faces (dir 0) span
// (n + 1) x n, y-faces (dir 1) n x (n + 1). Face (i, j) lies between the
// cell before it (left or below) and the cell (i, j) after it (right or
// above); a face on the box's edge has only one of them.
// The orientation is a template argument, so each sweep compiles to plain
// index arithmetic.
template <int Dir>
struct FaceCells {
    static constexpr int dir = Dir;
    char** A;
    int n;
    int width() const { return dir == 0 ? n + 1 : n; }
    int height() const { return dir == 0 ? n : n + 1; }
    bool contains(int i, int j) const { return i >= 0 && i < width() && j >= 0 && j < height(); }
};

// Scratch of the extrapolation, one pair per face orientation, kept across
// calls: mark = at least one adjacent cell is liquid, wall_mark = every
// adjacent cell is a wall.
struct FaceMarks {
    char** mark[2] = {nullptr, nullptr};
    char** wall_mark[2] = {nullptr, nullptr};
    int n = 0;

    FaceMarks() = default;
    FaceMarks(const FaceMarks&) = delete;
    FaceMarks& operator=(const FaceMarks&) = delete;
    ~FaceMarks() { release(); }

    void sized(int cells) {
        if (n == cells) return;
        release();
        n = cells;
        for (int dir = 0; dir < 2; ++dir) {
            mark[dir] = alloc2D<char>(n + 1);
            wall_mark[dir] = alloc2D<char>(n + 1);
        }
    }
    void release() {
        for (int dir = 0; dir < 2; ++dir) {
            free2D(mark[dir]);
            free2D(wall_mark[dir]);
        }
    }
};

// The marks of one face from its two cells, a missing cell (beyond the
// box) given as WALL: a box-edge face has one cell; the missing one is never
// liquid and does not stop the face from counting as buried in walls.
inline void markFace(char before, char after, char& mark, char& wall_mark) {
    mark = before == FLUID || after == FLUID;
    wall_mark = before == WALL && after == WALL;
}

// A few operations per face: a column of faces per iteration, the order
// the marks and the flags lie in memory, so only fine grids spread the
// passes over threads (a column writes only its own faces).
void markFaces(char** A, int n, FaceMarks& m) {
    const char none = WALL;
    // x-faces (i, j) between cells (i - 1, j) and (i, j).
    brisel::parallel_for(n + 1, [&](int i) {
        const char* left = i > 0 ? A[i - 1] : nullptr;
        const char* right = i < n ? A[i] : nullptr;
        char* mark = m.mark[0][i];
        char* wall_mark = m.wall_mark[0][i];
        for (int j = 0; j < n; ++j)
            markFace(left != nullptr ? left[j] : none, right != nullptr ? right[j] : none, mark[j], wall_mark[j]);
    }, brisel::row_grain(n));
    // y-faces (i, j) between cells (i, j - 1) and (i, j).
    brisel::parallel_for(n, [&](int i) {
        const char* column = A[i];
        char* mark = m.mark[1][i];
        char* wall_mark = m.wall_mark[1][i];
        markFace(none, column[0], mark[0], wall_mark[0]);
        for (int j = 1; j < n; ++j) markFace(column[j - 1], column[j], mark[j], wall_mark[j]);
        markFace(column[n - 1], none, mark[n], wall_mark[n]);
    }, brisel::row_grain(n));
}

// Every face buried in walls takes the mean of its liquid-adjacent
// neighbour faces. The new values go straight into u: a face that changes
// has mark 0 and a face that is read has mark 1, so no average ever reads
// a value written in the same call, and the result is that of computing
// all new values from the old ones first.
template <class Faces>
void extrapolateFaces(Faces f, const FaceMarks& m, float*** u) {
    const int dir = f.dir;
    char** const mark = m.mark[dir];
    char** const wall_mark = m.wall_mark[dir];
    float** v = u[dir];
    // A column of faces per iteration: the averages read only faces that no
    // iteration writes, so the columns may run on any threads.
    brisel::parallel_for(f.width(), [&](int i) {
        for (int j = 0; j < f.height(); ++j) {
            if (mark[i][j] != 0 || wall_mark[i][j] != 1) continue;
            const int nb[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
            float sum = 0.0f;
            int count = 0;
            for (const auto& c : nb) {
                if (!f.contains(c[0], c[1]) || mark[c[0]][c[1]] != 1) continue;
                sum += v[c[0]][c[1]];
                ++count;
            }
            if (count >= 1) v[i][j] = sum / count;
        }
    }, brisel::row_grain(f.n));
}

}  // namespace

void enforce_boundary(World& w) {
    char** A = w.A;
    float*** u = w.u;
    const int n = w.grid.n;
    // A sweep over the faces, a column per iteration (each writes only its
    // own faces); the box's sides are closed whatever their cells.
    for (int j = 0; j < n; ++j) u[0][0][j] = u[0][n][j] = 0.0f;
    brisel::parallel_for(n - 1, [&](int k) {
        const int i = k + 1;
        const char* left = A[i - 1];
        const char* right = A[i];
        float* faces = u[0][i];
        for (int j = 0; j < n; ++j)
            if (blocks(left[j], right[j])) faces[j] = 0.0f;
    }, brisel::row_grain(n));
    brisel::parallel_for(n, [&](int i) {
        const char* column = A[i];
        float* faces = u[1][i];
        faces[0] = faces[n] = 0.0f;
        for (int j = 1; j < n; ++j)
            if (blocks(column[j - 1], column[j])) faces[j] = 0.0f;
    }, brisel::row_grain(n));
    // Where a wall cell is an obstacle's, the face moves with it.
    obstacles::setFaces(w);
}

void extrapolate_velocity(World& w) {
    FaceMarks& marks = w.scratch.get<FaceMarks>();
    marks.sized(w.grid.n);
    const FaceCells<0> xf{w.A, w.grid.n};
    const FaceCells<1> yf{w.A, w.grid.n};
    markFaces(w.A, w.grid.n, marks);
    extrapolateFaces(xf, marks, w.u);
    extrapolateFaces(yf, marks, w.u);
}
