// The program's fixed interface on the default world: every function that
// acts on the one simulation the global names (legacy/state.h) view, in the
// forms the window, the headless runner and the older tests call. Each is a
// thin call of the world-taking form in the module named beside it; new
// code takes the world explicitly instead.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/particle.h"
#include "surface/mass_surface.h"

class sorter;

namespace flip2d {

// sim/flip2d.h
void init();
void display();
void keyDown(unsigned char key);
void motion(float x, float y, float dx, float dy);

// The viewer installs a function that draws the current state; the step
// calls it at its drawing point. Null (the default) draws nothing.
using DrawHook = void (*)();
void setDrawHook(DrawHook hook);
// An observer of the step's stages, for measuring their cost: called with
// null when a step starts and with a stage's name when that stage ends.
// Null (the default) observes nothing.
using StageHook = void (*)(const char* stage);
void setStageHook(StageHook hook);

}  // namespace flip2d

// sim/flip2d.h
void pushParticle(float* pos, float* vel, char type);

// sheet/density.h
void compute_average_position_density();

// transfer/advection.h, transfer/boundary.h
void advect_particle();
void my_rand_shuffle(std::vector<_ipos>& list);
void enforce_boundary();
void extrapolate_velocity();

namespace mapper {
// transfer/mapper.h
void mapP2G(sorter* bins, std::vector<_particle*>& particles, float*** u, int N);
}  // namespace mapper

namespace solver {
// pressure/solver.h. setSubcell: 1 lets air neighbours of a liquid cell
// enter through the ghost-fluid rule, 0 counts them as pressure 0 at their
// centres.
void setSubcell(int value);
float solve(char** A, float** L, float** p, float** d, int n);
int lastIterations();
namespace internal {
// pressure/solver_internal.h, with the default world's sub-cell setting.
void compute_Ax(char** A, float** L, float** x, float** out, int n);
void buildPreconditioner(char** A, float** L, float** P, int n);
}  // namespace internal
}  // namespace solver

namespace implicit {
// surface/implicit.h
void sampleCellCentres(sorter* bins, float** out, float x);
}  // namespace implicit

namespace mass_surface {
// surface/mass_surface.h: the surface the default world draws and measures,
// and its mass surface as the last step built it.
extern Kind& selected;
Surface& current();
}  // namespace mass_surface

namespace sheet {
// sheet/obb.h, sheet/sheet.h, sheet/shares.h. A and b are unused.
void buildOBB(char** A, sorter* bins, std::vector<_particle*>& particles);
void keepThinSheet(char** A, sorter* bins, std::vector<_particle*>& particles, float threshold, float a, float b);
void collapseThinSheet(char** A, sorter* bins, std::vector<_particle*>& particles, float threshold, float a);
// Frees a particle record together with its share list.
void destroyParticle(_particle* q);
std::size_t removeMarkedSeeded(std::vector<_particle*>& particles);
}  // namespace sheet

// sheet/sheet.h
_particle* search(float* prev, std::vector<_particle*>& candidates, float r, sorter* bins);

namespace corrector {
// sheet/corrector.h
void correct(sorter* bins, std::vector<_particle*>& particles, float dt, float re);
}  // namespace corrector
