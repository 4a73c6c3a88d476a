// The two radial weights. Both take the squared distance, so callers avoid
// a square root.
#pragma once

namespace kernel {

// max(h^2 / max(r2, 1e-5) - 1, 0): steep and nearly singular at zero, with
// the floor 1e-5 bounding the weight of a particle on the sample point
// (195998.98 for h = 1.4). h^2 in float, the rest in double.
float sharp_kernel(float r2, float h);

// max(1 - r2 / h^2, 0): 1 at zero, falling linearly in r2. The quotient in
// float, the rest in double.
float smooth_kernel(float r2, float h);

}  // namespace kernel
