// The numbers the whole simulation is built on. Every other value (cell
// size, gravity per step, thresholds) is derived here once, with the
// rounding the program relies on written next to it.
#pragma once

namespace brisel {

// Cells per side of the default pressure grid and of the main bins.
constexpr int N = 40;
// Faces per side of a staggered grid: one more than cells.
constexpr int NF = N + 1;
// The grid sizes a world accepts (cells per side).
constexpr int min_cells = 16;
constexpr int max_cells = 256;
// Cell size of the default grid in domain units; 1/40 is exactly 0.025 in
// decimal and rounds to the float 0.025f.
constexpr float dx = 1.0f / N;
// Time step of one frame, at every grid size.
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
// Half a cell of the default grid: the view margin, the correction radius
// and the seeding spacing.
constexpr float half_cell = 0.0125f;

// The lengths of one grid size. The scene and the passes give their
// lengths in cells; a length of c cells is c / n in domain units, formed as
// one division so that it rounds exactly as the decimal c / 40 written for
// the default grid does (1.1 / 40 is written 11 / 400: 1.1 has no exact
// binary form, 11 and 400 have).
struct Grid {
    int n = N;

    // Faces per side of a staggered grid.
    constexpr int faces() const { return n + 1; }
    // c cells in domain units, double: c / n.
    constexpr double cells(double c) const { return c / n; }
    // c / (10 n), for the lengths given in tenths of a cell.
    constexpr double tenths(double c) const { return c / (10.0 * n); }
    // Cell size as a float: the float division 1 / n (0.025f at 40).
    constexpr float dx() const { return 1.0f / n; }
    // Half a cell as a float (0.0125f at 40).
    constexpr float half_cell() const { return 0.5f / n; }
};

// The fastest a push may make the liquid move, in cells per step. Every
// stage of the step looks at most one cell around a particle (the transfer
// kernels, the wall push-out, the neighbour queries), and advection moves a
// particle by its velocity times dt in one go; a push of many cells per step
// throws the pushed liquid across everything in between, piles it up on the
// walls as a few points that nothing separates again, and a huge one makes
// the pressure solve meaningless. Four cells per step (16.7 domain units a
// second at the default grid, a tenth of the box per step) is as fast as the grid can follow
// and what a quick drag of the mouse gives (a tenth of the window between
// two frames); a faster push keeps its direction at this speed.
constexpr double push_cells_per_step = 4.0;
// That speed in domain units per second on grid g (the float cell size over
// the float step, in double: 16.666... at 40 cells).
constexpr double maxPushSpeed(const Grid& g) { return push_cells_per_step * g.dx() / dt; }

}  // namespace brisel
