// The building blocks of the pressure solve, declared for the solver's own
// tests. Nothing outside the solver calls them.
#pragma once

#include "pressure/sealed.h"

namespace solver {
namespace internal {

// out = matrix x on liquid cells, 0 elsewhere: the five-point negative
// Laplacian scaled by n^2, wall and box-edge neighbours dropped from the
// diagonal, air neighbours replaced by their ghost value (subcell = 1) or by
// 0 (subcell = 0).
void compute_Ax(char** A, float** L, float** x, float** out, int n, int subcell);
// IC(0) factor of the unscaled matrix: P = 1/sqrt(pivot) on liquid cells,
// 0 elsewhere; a pivot below a quarter of its diagonal falls back to the
// diagonal. With the sub-cell rule (1) or without (0).
void buildPreconditioner(char** A, float** L, float** P, int n, int subcell);
// z = M^-1 r by forward and backward substitution with the factor P;
// z is written only on liquid cells.
void applyPreconditioner(float** z, float** r, float** P, char** A, int n);
// What a solve finds from its list of liquid cells in place of
// buildPreconditioner and pressure::findSealed: the factor on the liquid
// cells of P (the others keep their values), and the sealed regions.
void listedFactor(char** A, float** L, float** P, int n, int subcell);
int listedSealed(char** A, float** L, int n, pressure::SealedRegions& out);
}  // namespace internal
}  // namespace solver
