/*
 * Binds the simulation's global names to the default world's fields during static initialization,
 * so static initializers in other files may run before they are bound.
 */
#include "legacy/state.h"

#include "sim/world.h"

std::vector<_particle*>& particles = brisel::defaultWorld().particles;
sorter*& sort = brisel::defaultWorld().sort;

// References to the pointers themselves, so a grid reallocated in the world shows here too.
char**& A = brisel::defaultWorld().A;
float**& d = brisel::defaultWorld().d;
float**& p = brisel::defaultWorld().p;
float**& L = brisel::defaultWorld().L;
float**& SL = brisel::defaultWorld().SL;
float***& u = brisel::defaultWorld().u;
float***& u_save = brisel::defaultWorld().u_save;

float& max_dens = brisel::defaultWorld().max_dens;

int& correction = brisel::defaultWorld().correction;
int& splitting = brisel::defaultWorld().splitting;
int& stuck_reposition = brisel::defaultWorld().stuck_reposition;
int& jittered = brisel::defaultWorld().jittered;

int win_x = 500, win_y = 500;
int mstat = 1;
int prev_x = 0, prev_y = 0;
