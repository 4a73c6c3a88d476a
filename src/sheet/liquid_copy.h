// The liquid particles of the world's bins copied cell by cell, their
// positions and masses, as the density pass copies them for its walks.
// The step's shapes follow the density with no particle moved or binned
// in between, so they read the positions of this copy instead of copying
// the same particles again. Kept in the world's scratch memory.
#pragma once

#include "bins/field_bins.h"

namespace sheet {

enum LiquidField { liquid_x, liquid_y, liquid_mass };

struct LiquidCopy {
    // Every particle but the wall ones, which in a world are the liquid.
    field_bins<3> bins;
};

}  // namespace sheet
