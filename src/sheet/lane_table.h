// Which lanes of a group of four passed a test, as the offsets of those
// lanes: the sheet passes' sweeps write the indices of a group's kept
// neighbours in one go instead of testing each lane with a branch.
#pragma once

namespace sheet {

// For each set of kept lanes (bits 0 … 3), their offsets first ones first
// (the rest 0), and how many there are.
struct LaneTable {
    alignas(16) int offset[16][4] = {};
    int count[16] = {};

    constexpr LaneTable() {
        for (unsigned bits = 0; bits < 16; ++bits) {
            int c = 0;
            for (int l = 0; l < 4; ++l)
                if (bits >> l & 1u) offset[bits][c++] = l;
            count[bits] = c;
        }
    }
};
inline constexpr LaneTable lane_table{};

}  // namespace sheet
