// The singular value decomposition of a 2 x 2 matrix, computed as GSL's
// gsl_linalg_SV_decomp computes it, to the last bit, without its
// allocations and general loops.
#pragma once

namespace sheet {

// m (row-major) is decomposed as m = U diag(s) V^T, with u and v (apart
// from m) the row-major U and V and s the singular values, non-negative
// and in descending order. U, S, V and the result are bit for bit those
// that gsl_linalg_SV_decomp leaves in m, V and S, for every matrix. False
// where GSL stops without converging (after 200 sweeps), with u, v and s
// in the state GSL leaves them in. Allocates nothing and calls no GSL
// function unless a result is NaN, which takes a non-finite entry or
// entries so large that GSL's products overflow (the covariances of the
// shape fits, of float positions, are far from either).
bool singularDecomposition2x2(const double* m, double* u, double* v, double* s);

// The arithmetic of singularDecomposition2x2 alone: GSL's bits wherever
// GSL's results hold no NaN. Where they do, the NaNs stand in the same
// places and every other bit is the same, but a NaN may have another sign
// (which of two NaN operands an instruction passes on depends on how the
// compiler ordered them).
bool singularDecomposition2x2Steps(const double* m, double* u, double* v, double* s);

// hypot(a, b) < hypot(c, d), found without the hypots where the squared
// lengths are far enough apart to decide it: the choice of the longer
// column in a sweep of the decomposition.
bool hypotLess(double a, double b, double c, double d);

}  // namespace sheet
