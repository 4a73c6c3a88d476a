// The program's global names. Each is a view onto the default world
// (sim/world.h), which owns everything the simulation keeps between
// frames; the other subsystems receive what they need as arguments, and
// only the frame driver and the few functions without arguments read these
// names directly.
#pragma once

#include <vector>

#include "sim/particle.h"

class sorter;

// Every live particle, liquid and wall, in the order they joined.
extern std::vector<_particle*>& particles;
// The main bins (one per cell).
extern sorter*& sort;

// Cell grids, n x n used: flags, divergence (the right-hand side of the
// pressure solve), pressure, liquid value, surface function.
extern char**& A;
extern float**& d;
extern float**& p;
extern float**& L;
extern float**& SL;
// Face velocities: u[0] the x-faces ((n + 1) x n used), u[1] the y-faces
// (n x (n + 1) used). u_save has the same shape.
extern float***& u;
extern float***& u_save;

// Density of a regular packing of unit-mass particles half a cell apart,
// measured by the scene set-up; divides every density estimate.
extern float& max_dens;

// Keyboard switches (0 or 1).
extern int& correction;
extern int& splitting;
extern int& stuck_reposition;
extern int& jittered;

// Window and mouse state of the viewer.
extern int win_x, win_y;
extern int mstat;
extern int prev_x, prev_y;
