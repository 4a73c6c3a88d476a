// Connected pieces of the region drawn as liquid. The drawing fills, for
// every marching square of the cell-centre samples of the surface function,
// the polygon implicit::squarePolygon gives; two polygons that touch belong
// to one piece, so a piece is what a viewer sees as one blob of liquid.
#pragma once

namespace regions {

// Number of pieces of the region drawn from the n x n samples SL. Every
// drawn polygon holds at least one of its square's corners with SL < 0
// (a crossing needs a negative end), and it joins all of them: it is one
// convex shape, the saddle square included. Neighbouring polygons can only
// meet at such a corner or along a shared edge next to one. So a piece is
// a set of negative samples joined through drawn squares: two samples that
// are neighbours along a row, a column or a diagonal, inside a square whose
// polygon has an area. A polygon of fewer than three points is drawn as
// nothing and joins nothing; a sample of exactly 0 counts as outside, as
// in the drawing. Cost: one pass over the (n - 1)^2 squares.
int countPieces(float** SL, int n);

}  // namespace regions
