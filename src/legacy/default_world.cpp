/*
 * Lets callers that name no world work on the one defaultWorld() returns. The functions pass that
 * world, or just the part needed such as its pool, random stream or subcell value, to overloads
 * that take it explicitly, so these calls share state with one another. Hooks without a world
 * argument are kept in variables here and reached through small adapters installed in the world.
 */
#include "legacy/default_world.h"

#include "pressure/solver.h"
#include "pressure/solver_internal.h"
#include "sheet/corrector.h"
#include "sheet/density.h"
#include "sheet/obb.h"
#include "sheet/shares.h"
#include "sheet/sheet.h"
#include "sim/flip2d.h"
#include "sim/world.h"
#include "surface/implicit.h"
#include "transfer/advection.h"
#include "transfer/boundary.h"
#include "transfer/mapper.h"

using brisel::defaultWorld;

namespace {

// The default world's hooks are plain functions without arguments.
flip2d::DrawHook draw_hook = nullptr;
flip2d::StageHook stage_hook = nullptr;

// Fits the world's hook signature to a hook without arguments by dropping the world and the user
// pointer.
void callDrawHook(brisel::World&, void*) {
    if (draw_hook != nullptr) draw_hook();
}
void callStageHook(const char* stage, void*) {
    if (stage_hook != nullptr) stage_hook(stage);
}

}  // namespace

namespace flip2d {

void init() { init(defaultWorld()); }
void display() { display(defaultWorld()); }
void keyDown(unsigned char key) { keyDown(defaultWorld(), key); }
void motion(float x, float y, float dx, float dy) { motion(defaultWorld(), x, y, dx, dy); }

// A null hook clears the world's pointer as well as the variable, so the adapter is installed only
// while there is something to call.
void setDrawHook(DrawHook hook) {
    draw_hook = hook;
    defaultWorld().draw_hook = hook != nullptr ? callDrawHook : nullptr;
}
void setStageHook(StageHook hook) {
    stage_hook = hook;
    defaultWorld().stage_hook = hook != nullptr ? callStageHook : nullptr;
}

}  // namespace flip2d

void pushParticle(float* pos, float* vel, char type) { pushParticle(defaultWorld(), pos, vel, type); }

void compute_average_position_density() { compute_average_position_density(defaultWorld()); }

void advect_particle() { advect_particle(defaultWorld()); }
void my_rand_shuffle(std::vector<_ipos>& list) { my_rand_shuffle(defaultWorld().random, list); }
void enforce_boundary() { enforce_boundary(defaultWorld()); }
void extrapolate_velocity() { extrapolate_velocity(defaultWorld()); }

namespace mapper {
void mapP2G(sorter* bins, std::vector<_particle*>& particles, float*** u, int N) {
    mapP2G(defaultWorld(), bins, particles, u, N);
}
}  // namespace mapper

namespace solver {
// The value stays in the world and is read again at each call of the compute_Ax and
// buildPreconditioner forwarders below, so it must be set before them.
void setSubcell(int value) { defaultWorld().subcell = value; }
float solve(char** A, float** L, float** p, float** d, int n) { return solve(defaultWorld(), A, L, p, d, n); }
int lastIterations() { return defaultWorld().cg_iterations; }
namespace internal {
void compute_Ax(char** A, float** L, float** x, float** out, int n) {
    compute_Ax(A, L, x, out, n, defaultWorld().subcell);
}
void buildPreconditioner(char** A, float** L, float** P, int n) {
    buildPreconditioner(A, L, P, n, defaultWorld().subcell);
}
}  // namespace internal
}  // namespace solver

namespace implicit {
void sampleCellCentres(sorter* bins, float** out, float x) { sampleCellCentres(defaultWorld(), bins, out, x); }
}  // namespace implicit

namespace mass_surface {
// A reference bound once at start-up: assigning to selected writes the world's surface field
// directly, with no setter in between. current() asks for the world at each call instead.
Kind& selected = defaultWorld().surface;
Surface& current() { return defaultWorld().mass_surface; }
}  // namespace mass_surface

namespace sheet {
// The unnamed char** parameter is accepted but not used, here and in the two functions below;
// keepThinSheet also ignores its last float.
void buildOBB(char**, sorter* bins, std::vector<_particle*>& particles) { buildOBB(defaultWorld(), bins, particles); }
void keepThinSheet(char**, sorter* bins, std::vector<_particle*>& particles, float threshold, float a, float) {
    keepThinSheet(defaultWorld(), bins, particles, threshold, a);
}
void collapseThinSheet(char**, sorter* bins, std::vector<_particle*>& particles, float threshold, float a) {
    collapseThinSheet(defaultWorld(), bins, particles, threshold, a);
}
// Particles go back to the default world's pool, the same one removeMarkedSeeded and search hand
// on, so q must belong to that pool and not to another world's.
void destroyParticle(_particle* q) { defaultWorld().pool.destroy(q); }
std::size_t removeMarkedSeeded(std::vector<_particle*>& particles) {
    return removeMarkedSeeded(defaultWorld().pool, particles);
}
}  // namespace sheet

_particle* search(float* prev, std::vector<_particle*>& candidates, float r, sorter* bins) {
    return search(defaultWorld().pool, prev, candidates, r, bins);
}

namespace corrector {
void correct(sorter* bins, std::vector<_particle*>& particles, float dt, float re) {
    correct(defaultWorld(), bins, particles, dt, re);
}
}  // namespace corrector
