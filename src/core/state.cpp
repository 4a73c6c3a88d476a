/*
 * Defines the global simulation state; flip2d::init must allocate the grids and measure max_dens
 * before the first flip2d::display.
 */
#include "core/state.h"

std::vector<_particle*> particles;
sorter* sort = nullptr;

char** A = nullptr;
float** d = nullptr;
float** p = nullptr;
float** L = nullptr;
float** SL = nullptr;
float*** u = nullptr;
float*** u_save = nullptr;

float max_dens = 0.0f;

int correction = 1;
int splitting = 1;
int stuck_reposition = 1;
int jittered = 0;

int win_x = 500, win_y = 500;
// Starts as released, since GLUT reports 0 for pressed.
int mstat = 1;
int prev_x = 0, prev_y = 0;
