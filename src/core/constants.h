// The numbers the whole simulation is built on. Every other value (cell
// size, gravity per step, thresholds) is derived here once, with the
// rounding the program relies on written next to it.
#pragma once

namespace brisel {

// Cells per side of the pressure grid and of the main bins.
constexpr int N = 40;
// Faces per side of a staggered grid: one more than cells.
constexpr int NF = N + 1;
// Cell size in domain units; 1/40 is exactly 0.025 in decimal and rounds to
// the float 0.025f.
constexpr float dx = 1.0f / N;
// Time step of one frame.
constexpr float dt = 0.006f;
// Gravity, applied as a per-step velocity decrement computed in double
// (9.8 * 0.006 = 0.0588) and stored as float.
constexpr double gravity = 9.8;
constexpr double gravity_step = gravity * 0.006;
// Share of the FLIP velocity in the FLIP/PIC blend; PIC gets the double 1 - 0.9.
constexpr double flip_share = 0.9;
// Threshold parameter of the liquid classification (cells are liquid above
// 0.4 / 0.5^2 = 1.6 units of mass) and of the surface function.
constexpr float liquid_param = 0.5f;
// Half a cell: the view margin, the correction radius and the seeding spacing.
constexpr float half_cell = 0.0125f;

}  // namespace brisel
