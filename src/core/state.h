// The global state of the frame driver. Everything the simulation keeps
// between frames lives here; the other subsystems receive what they need as
// arguments, and only the frame driver and the few functions without
// arguments read these names directly.
#pragma once

#include <vector>

#include "core/particle.h"

class sorter;

// Every live particle, liquid and wall, in creation order. Owns its records.
extern std::vector<_particle*> particles;
// The main bins (40 cells per axis); created by the first scene set-up.
extern sorter* sort;

// Cell grids, 40 x 40 used (alloc2D with n = 40): flags, divergence (the
// right-hand side of the pressure solve), pressure, liquid value, surface
// function. Null until the first scene set-up.
extern char** A;
extern float** d;
extern float** p;
extern float** L;
extern float** SL;
// Face velocities: u[0] the x-faces (41 x 40 used), u[1] the y-faces
// (40 x 41 used), each made by alloc2D with n = 41. u_save has the same shape.
extern float*** u;
extern float*** u_save;

// Density of a regular packing of unit-mass particles half a cell apart,
// measured by the scene set-up; divides every density estimate.
extern float max_dens;

// Keyboard switches (0 or 1).
extern int correction;
extern int splitting;
extern int stuck_reposition;
extern int jittered;

// Window and mouse state of the viewer.
extern int win_x, win_y;
extern int mstat;
extern int prev_x, prev_y;
