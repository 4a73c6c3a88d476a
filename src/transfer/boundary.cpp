// Wall boundary condition and velocity extrapolation on the global face grid.
#include "transfer/boundary.h"

#include <vector>

#include "sim/constants.h"
#include "parallel/parallel.h"
#include "sim/world.h"
#include "transfer/obstacles.h"

using brisel::World;

namespace {

// A face separating a wall cell from a non-wall cell carries no flow.
bool blocks(char a, char b) { return (a == WALL) != (b == WALL); }

// Scratch of the extrapolation: a column of wall flags standing for the
// cells beyond the box's left and right sides, kept across calls.
struct BeyondBox {
    std::vector<char> walls;
};

// Flags of one face orientation's cells, a cell beyond the box read as WALL:
// x-faces (dir 0) span (n + 1) x n, y-faces (dir 1) n x (n + 1), and face
// (i, j) lies between the cell before it (left or below) and the cell (i, j)
// after it (right or above). A face is buried when both its cells are walls
// (a box-edge face has one, and the missing one does not stop it from
// counting as buried); it is liquid-adjacent when either is liquid.
template <int Dir>
struct FaceCells {
    static constexpr int dir = Dir;
    char** A;
    int n;
    const char* walls;  // n flags, all WALL
    int width() const { return dir == 0 ? n + 1 : n; }
    int height() const { return dir == 0 ? n : n + 1; }
    bool contains(int i, int j) const { return i >= 0 && i < width() && j >= 0 && j < height(); }
    // Column i of the cells, or the walls beyond the box.
    const char* column(int i) const { return i >= 0 && i < n ? A[i] : walls; }
    char before(int i, int j) const {
        if (dir == 0) return column(i - 1)[j];
        return j > 0 ? A[i][j - 1] : static_cast<char>(WALL);
    }
    char after(int i, int j) const {
        if (dir == 0) return column(i)[j];
        return j < n ? A[i][j] : static_cast<char>(WALL);
    }
    bool liquidAdjacent(int i, int j) const { return before(i, j) == FLUID || after(i, j) == FLUID; }
};

// Every face buried in walls takes the mean of its liquid-adjacent
// neighbour faces. The new values go straight into u: a face that changes is
// buried and a face that is read is liquid-adjacent, which no buried face
// is, so no average ever reads a value written in the same call, and the
// result is that of computing all new values from the old ones first.
// A few operations per face: a column of faces per iteration, the order the
// flags lie in memory, so only fine grids spread the pass over threads (a
// column writes only its own faces).
template <class Faces>
void extrapolateFaces(Faces f, float*** u) {
    float** v = u[f.dir];
    const int n = f.n;
    // Face (i, j) and its cells: flags of column i's faces at j - 1, j + 1
    // read from the same columns, faces i - 1 and i + 1 from the columns
    // beside them.
    const auto average = [&](int i, int j) {
        const int nb[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
        float sum = 0.0f;
        int count = 0;
        for (const auto& c : nb) {
            if (!f.contains(c[0], c[1]) || !f.liquidAdjacent(c[0], c[1])) continue;
            sum += v[c[0]][c[1]];
            ++count;
        }
        if (count >= 1) v[i][j] = sum / count;
    };
    brisel::parallel_for(f.width(), [&](int i) {
        if (f.dir == 0) {
            // Between columns i - 1 and i. A buried face is averaged only
            // where a cell of its neighbour faces is liquid (the neighbours
            // (i -/+ 1, j) have cells (i - 2, j) and (i + 1, j) besides its
            // own walls, the neighbours (i, j -/+ 1) those of rows j -/+ 1
            // in columns i - 1 and i, a cell beyond the box a wall): else
            // no neighbour is liquid-adjacent and the face keeps its value,
            // as most buried faces, deep in the walls, do.
            const char* outer_left = f.column(i - 2);
            const char* left = f.column(i - 1);
            const char* right = f.column(i);
            const char* outer_right = f.column(i + 1);
            const auto liquid = [](const char* column, int j) { return column[j] == FLUID; };
            for (int j = 0; j < n; ++j) {
                if (left[j] != WALL || right[j] != WALL) continue;
                const bool beside = liquid(outer_left, j) || liquid(outer_right, j);
                const bool below = j > 0 && (liquid(left, j - 1) || liquid(right, j - 1));
                const bool above = j + 1 < n && (liquid(left, j + 1) || liquid(right, j + 1));
                if (beside || below || above) average(i, j);
            }
        } else {
            // Between rows j - 1 and j of column i. As for the x-faces: the
            // neighbours (i -/+ 1, j) have the cells of rows j - 1 and j in
            // columns i -/+ 1, the neighbours (i, j -/+ 1) the cells
            // (i, j - 2) and (i, j + 1) besides the face's own walls.
            const char* column = f.A[i];
            const char* left = f.column(i - 1);
            const char* right = f.column(i + 1);
            const auto takes = [&](int j) {
                const auto liquid = [&](const char* cells, int row) {
                    return row >= 0 && row < n && cells[row] == FLUID;
                };
                return liquid(left, j - 1) || liquid(left, j) || liquid(right, j - 1) || liquid(right, j) ||
                       liquid(column, j - 2) || liquid(column, j + 1);
            };
            if (column[0] == WALL && takes(0)) average(i, 0);
            for (int j = 1; j < n; ++j)
                if (column[j - 1] == WALL && column[j] == WALL && takes(j)) average(i, j);
            if (column[n - 1] == WALL && takes(n)) average(i, n);
        }
    }, brisel::row_grain(n));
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
        for (int j = 0; j < n; ++j) faces[j] = blocks(left[j], right[j]) ? 0.0f : faces[j];
    }, brisel::row_grain(n));
    brisel::parallel_for(n, [&](int i) {
        const char* column = A[i];
        float* faces = u[1][i];
        faces[0] = faces[n] = 0.0f;
        for (int j = 1; j < n; ++j) faces[j] = blocks(column[j - 1], column[j]) ? 0.0f : faces[j];
    }, brisel::row_grain(n));
    // Where a wall cell is an obstacle's, the face moves with it.
    obstacles::setFaces(w);
}

void extrapolate_velocity(World& w) {
    const int n = w.grid.n;
    std::vector<char>& walls = w.scratch.get<BeyondBox>().walls;
    walls.assign(static_cast<std::size_t>(n), WALL);
    extrapolateFaces(FaceCells<0>{w.A, n, walls.data()}, w.u);
    extrapolateFaces(FaceCells<1>{w.A, n, walls.data()}, w.u);
}
