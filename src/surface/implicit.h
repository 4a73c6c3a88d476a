// The anisotropic surface function drawn as the liquid, and the marching-
// squares region it defines.
#pragma once

class sorter;
namespace brisel {
struct World;
}

namespace implicit {

// Surface value at p from the shapes of the non-wall particles in the 3 x 3
// cells around p; bins sorted by avg_pos. Negative inside the liquid, capped
// at 8x/n - 2.5x/n where no particle is near.
double implicit_func(sorter* bins, float* p, float x);

// out[i][j] = implicit_func(bins, centre of cell (i, j), x) as a float for
// every cell of the bins' grid, the centre ((i + 0.5) / n, (j + 0.5) / n)
// computed in double and given as floats: the same values, with each
// particle's shape read once instead of once per cell that sees it.
// Parallel over bands of columns on fine grids.
// With the scratch memory of one world.
void sampleCellCentres(brisel::World& world, sorter* bins, float** out, float x);
// The world's surface function SL from its bins (sorted by avg_pos).
void sampleCellCentres(brisel::World& world);

// The polygon of one marching square: corners c[0..3] counter-clockwise
// with values phi[0..3]. Walks c0 … c3 and back, appending each corner with
// phi < 0 and each edge crossing where the signs differ strictly. Returns
// the number of points (at most six) written to out.
int liquidPolygon(const float phi[4], const float c[4][2], float out[6][2]);

// The polygon of marching square (i, j) of the n x n samples of SL: the
// square whose corners are the centres of cells (i, j), (i + 1, j),
// (i + 1, j + 1), (i, j + 1), at ((a + 0.5) / n, (b + 0.5) / n) in float.
// The frame draws exactly these polygons.
int squarePolygon(float** SL, int n, int i, int j, float out[6][2]);

// The boundary of that polygon inside its square: the sides that join two
// edge crossings following each other around it (the other sides lie on
// the square's edges, shared with the next square or the end of the
// samples). Writes the segments, end points in the polygon's order, to out
// and returns how many: 0, 1, or 2 for a saddle square. These are the
// drawn region's outline, exactly as the polygons place it.
int squareBoundary(float** SL, int n, int i, int j, float out[2][2][2]);

// The region the frame draws as liquid, the union over the 39 x 39 squares
// of cell centres of their polygons from SL (n x n samples); its area in
// units of the unit square.
double liquidArea(float** SL, int n);

}  // namespace implicit
