// The frame step: one time step of dt = 0.006, stage by stage, with the
// arithmetic the driver does itself kept in the small helpers below.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define BRISEL_STEP_SSE 1
#endif

#include "sim/constants.h"
#include "sim/flip2d.h"
#include "parallel/parallel.h"
#include "sim/world.h"
#include "transfer/advection.h"
#include "transfer/boundary.h"
#include "transfer/mapper.h"
#include "bins/sorter.h"
#include "surface/implicit.h"
#include "surface/mass_surface.h"
#include "pressure/solver.h"
#include "pressure/volume.h"
#include "sheet/corrector.h"
#include "sheet/density.h"
#include "sheet/obb.h"
#include "sheet/sheet.h"
#include "sim/sources.h"
#include "surface/tension.h"
#include "transfer/obstacles.h"
#include "pressure/viscosity.h"

using brisel::World;

namespace {

// Tells an installed stage observer (the benchmark) that a stage of the
// step has ended; null marks the start of a step.
void stageDone(World& w, const char* stage) {
    if (w.stage_hook != nullptr) w.stage_hook(stage, w.stage_context);
}

// The loops below touch one face, cell or particle per call and nothing
// else, so on fine grids they run as parallel loops (rows of faces or cells,
// or particles); at the scene's size the grains keep them on one thread.

// Used faces: x-faces [0, n] x [0, n-1], y-faces [0, n-1] x [0, n].
template <class Face>
void forEachFace(int n, Face&& face) {
    brisel::parallel_for(n + 1, [&](int i) {
        for (int j = 0; j < n; ++j) face(0, i, j);
    }, brisel::row_grain(n));
    brisel::parallel_for(n, [&](int i) {
        for (int j = 0; j <= n; ++j) face(1, i, j);
    }, brisel::row_grain(n));
}

// Every cell, j fastest: a thread takes whole columns, which are the grids'
// rows in memory (so threads meet at most where two rows' storage meets)
// and each cross the liquid, which lies along the bottom (so the threads
// share out its cells).
template <class Cell>
void forEachCell(int n, Cell&& cell) {
    brisel::parallel_for(n, [&](int i) {
        for (int j = 0; j < n; ++j) cell(i, j);
    }, brisel::row_grain(n));
}

// Every particle.
template <class Particle>
void forEachParticle(std::vector<_particle*>& particles, Particle&& particle) {
    brisel::parallel_for(static_cast<int>(particles.size()), [&](int k) { particle(particles[k]); },
                         brisel::light_grain);
}

// Every particle, as forEachParticle, and on a team each one's shares of
// the cell masses filed for the density target after it (see
// volume::beginShares): the thread of a chunk of the list files its
// particles' shares while it holds their records, after the particle's
// force, which moves no particle. Not with a stage observer that may
// change a particle before the target is taken (one that only watches,
// World::stage_hook_watches_only, changes nothing).
template <class Particle>
void forEachParticleFilingShares(World& w, Particle&& particle) {
    volume::SharesFiling* filing = !w.stageHookMayChange() ? volume::beginShares(w) : nullptr;
    if (filing == nullptr) {
        forEachParticle(w.particles, particle);
        return;
    }
    std::vector<_particle*>& particles = w.particles;
    brisel::parallel_for(filing->chunks, [&](int chunk) {
        const int begin = filing->begin(chunk), end = filing->end(chunk);
        // The forces first, then the chunk's shares: the records are still
        // in this thread's cache, and the forces' loop stays small (one loop
        // doing both took longer than the two).
        for (int k = begin; k < end; ++k) particle(particles[k]);
        for (int k = begin; k < end; ++k) volume::fileShares(*filing, chunk, particles[k]);
    }, 1);
}

// Non-finite values caught in this step. Counted only when one is caught,
// so the check costs a comparison where nothing is wrong.
using Caught = std::atomic<int>;

bool finite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }

// Gravity joins the collected force of every particle; then liquid
// particles take up the force and wall particles never move. One pass, so
// that each record is fetched once. A velocity that the force would make
// non-finite (a push out of all measure, or a broken record) goes back to
// the particle's last finite one before the grid can spread it.
void applyGravityAndForces(World& w, const double gravity[2], double step, Caught& caught) {
    // The default gravity (0, -9.8) over the default step is the decrement
    // 9.8 * 0.006 in double, as brisel::gravity_step; a sideways part is
    // added only when there is one.
    const double down = -gravity[1] * step, across = gravity[0] * step;
    forEachParticleFilingShares(w, [&caught, down, across](_particle* q) {
        q->force[1] = static_cast<float>(q->force[1] - down);
        if (across != 0.0) q->force[0] = static_cast<float>(q->force[0] + across);
        if (q->type == FLUID) {
            const float vx = q->vel[0] + q->force[0], vy = q->vel[1] + q->force[1];
            if (finite(vx, vy)) {
                q->vel[0] = vx;
                q->vel[1] = vy;
            } else {
                q->vel[0] = q->held_vel[0];
                q->vel[1] = q->held_vel[1];
                ++caught;
            }
            q->force[0] = q->force[1] = 0.0f;
        } else {
            q->vel[0] = q->vel[1] = 0.0f;
        }
    });
}

void saveVelocity(World& w) {
    float*** u = w.u;
    float*** u_save = w.u_save;
    forEachFace(w.grid.n, [&](int a, int i, int j) { u_save[a][i][j] = u[a][i][j]; });
}

// After this u_save holds the change that projection and extrapolation
// made to the grid velocity, which FLIP hands back to the particles.
void velocityChange(World& w) {
    float*** u = w.u;
    float*** u_save = w.u_save;
    forEachFace(w.grid.n, [&](int a, int i, int j) { u_save[a][i][j] = u[a][i][j] - u_save[a][i][j]; });
}

void computeDivergence(World& w) {
    char** A = w.A;
    float** d = w.d;
    float*** u = w.u;
    const float dx = w.grid.dx();
    forEachCell(w.grid.n, [&](int i, int j) {
        d[i][j] = A[i][j] == FLUID ? ((u[0][i + 1][j] - u[0][i][j]) + (u[1][i][j + 1] - u[1][i][j])) / dx : 0.0f;
    });
}

void clearPressure(World& w) {
    float** p = w.p;
    forEachCell(w.grid.n, [&](int i, int j) { p[i][j] = 0.0f; });
}

// The gradient across a face from cell 0 (pressure p0, liquid value L0) to
// cell 1 (p1, L1). Where the face crosses the surface, the outside cell
// counts with the ghost pressure that puts zero pressure at the
// interpolated surface: the liquid pressure times the (negative) ratio of
// the liquid values, as the matrix of the solve assumes.
float pressureJump(float p1, float p0, float L1, float L0) {
    if (L1 * L0 < 0) {
        if (L1 >= 0) p1 = static_cast<float>(static_cast<double>(L1) / L0 * p0);
        if (L0 >= 0) p0 = static_cast<float>(static_cast<double>(L0) / L1 * p1);
    }
    return p1 - p0;
}

// face -= gradient, unless that is not finite (a pressure or a velocity
// out of range): then the face keeps its value from before, or 0 if that
// is not finite either.
void applyGradient(float& face, float gradient, Caught& caught) {
    const float next = face - gradient;
    if (std::isfinite(next)) {
        face = next;
        return;
    }
    if (!std::isfinite(face)) face = 0.0f;
    ++caught;
}

// applyGradient over faces[0 … count-1] between the cells p1, L1 and p0,
// L0 (face j lies between cell j of each). Four faces at a time where the
// processor has packed instructions: a group with no face across the
// surface and every result finite (nearly all of them) takes p1 - p0 over
// dx and the subtraction lane by lane, the same IEEE operations as one
// face at a time; any other group goes face by face.
void applyGradients(float* faces, const float* p1, const float* p0, const float* L1, const float* L0, int count,
                    float dx, Caught& caught) {
    int j = 0;
#ifdef BRISEL_STEP_SSE
    const __m128 zero = _mm_setzero_ps(), step = _mm_set1_ps(dx);
    for (; j + 4 <= count; j += 4) {
        const __m128 across = _mm_cmplt_ps(_mm_mul_ps(_mm_loadu_ps(L1 + j), _mm_loadu_ps(L0 + j)), zero);
        if (_mm_movemask_ps(across) == 0) {
            const __m128 gradient = _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(p1 + j), _mm_loadu_ps(p0 + j)), step);
            const __m128 next = _mm_sub_ps(_mm_loadu_ps(faces + j), gradient);
            // x - x is 0 exactly for finite x.
            if (_mm_movemask_ps(_mm_cmpeq_ps(_mm_sub_ps(next, next), zero)) == 15) {
                _mm_storeu_ps(faces + j, next);
                continue;
            }
        }
        for (int f = j; f < j + 4; ++f) applyGradient(faces[f], pressureJump(p1[f], p0[f], L1[f], L0[f]) / dx, caught);
    }
#endif
    for (; j < count; ++j) applyGradient(faces[j], pressureJump(p1[j], p0[j], L1[j], L0[j]) / dx, caught);
}

// Interior faces only; the box sides are closed by the boundary pass.
void subtractPressureGradient(World& w, Caught& caught) {
    const int n = w.grid.n;
    const float dx = w.grid.dx();
    float*** u = w.u;
    // Rows of the cells and faces in locals, read once per column.
    float** p = w.p;
    float** L = w.L;
    brisel::parallel_for(n - 1, [&](int k) {
        const int i = k + 1;
        applyGradients(u[0][i], p[i], p[i - 1], L[i], L[i - 1], n, dx, caught);
    }, brisel::row_grain(n));
    brisel::parallel_for(n, [&](int i) {
        const float *pc = p[i], *Lc = L[i];
        applyGradients(u[1][i] + 1, pc + 1, pc, Lc + 1, Lc, n - 1, dx, caught);
    }, brisel::row_grain(n));
}

// FLIP keeps the particle's own velocity and adds the grid's change; PIC
// takes the grid velocity. 0.9 FLIP keeps the motion lively without the
// noise of pure FLIP.
// Both grids are read at the particle in one go (the change in u_save, the
// projected velocity in u), every particle of any type. A blend that is
// not finite leaves the velocity as it was. The state after it is the
// particle's last finite one, held for the checks that follow.
// With `move`, a liquid particle then moves through the projected velocity
// it has just read, as the advection's move would read it (the same
// interpolation at the same position, so the same bits) over the substep:
// one pass over the records instead of two.
// On a team, the same loop files each particle's bin after its move for
// the binning that the push out of the walls starts with (MoveFiling):
// the thread that has just written the records reads their positions, as
// the binning's own first pass would read them on the same thread, without
// a loop of the team of its own. Not where anything could move a
// particle before that binning: the obstacles (which push the liquid out
// of them first) or a stage observer that does more than watch.
void blendFlipPic(World& w, Caught& caught, bool move) {
    const double flip_share = w.flip;
    const double pic_share = 1.0 - flip_share;
    const double step = w.substep_dt;
    const auto blend = [&w, &caught, pic_share, flip_share, move, step](_particle* q) {
        float change[2], now[2], next[2];
        mapper::fetchVelocities(q->pos, w.u_save, w.u, w.grid.n, change, now);
        for (int k = 0; k < 2; ++k) {
            q->flip_vel[k] = q->vel[k] + change[k];
            next[k] = static_cast<float>(pic_share * now[k] + flip_share * q->flip_vel[k]);
        }
        if (finite(next[0], next[1])) {
            q->vel[0] = next[0];
            q->vel[1] = next[1];
        } else {
            ++caught;
        }
        for (int k = 0; k < 2; ++k) {
            q->held_pos[k] = q->pos[k];
            q->held_vel[k] = q->vel[k];
        }
        if (move && q->type == FLUID) {
            q->pos[0] = static_cast<float>(q->pos[0] + now[0] * step);
            q->pos[1] = static_cast<float>(q->pos[1] + now[1] * step);
        }
    };
    std::vector<_particle*>& particles = w.particles;
    MoveFiling& moved = w.scratch.get<MoveFiling>();
    moved.ready = false;
    const int count = static_cast<int>(particles.size());
    if (!move || w.stageHookMayChange() || obstacles::any(w) || w.sort->beginFiling(moved.filing, count) == 1) {
        forEachParticle(particles, blend);
        return;
    }
    // The chunks of the list as forEachParticle cuts them, one a thread.
    const sorter& bins = *w.sort;
    sorter::Filing& filing = moved.filing;
    brisel::parallel_for(filing.chunks, [&](int chunk) {
        const int begin = filing.begin(chunk), end = filing.end(chunk);
        // The chunk's update first, then its filing, each a loop of its own
        // while the records are in this thread's cache: filed in the
        // update's body, the entries' stores and their growth slowed the
        // update more than a second walk over the chunk costs.
        for (int k = begin; k < end; ++k) blend(particles[k]);
        for (int k = begin; k < end; ++k) bins.file(filing, chunk, k, particles[k]);
    }, 1);
    moved.ready = true;
}

// After the move and after the correction, when the pass noted a value
// that is not finite (or may have): a liquid particle that it left with a
// non-finite position or velocity goes back to its state after the
// velocity update, before a pass that reads neighbours sees it. Returns
// whether it moved any.
bool holdFiniteParticles(World& w, Caught& caught) {
    const int before = caught.load();
    forEachParticle(w.particles, [&caught](_particle* q) {
        if (q->type != FLUID || (finite(q->pos[0], q->pos[1]) && finite(q->vel[0], q->vel[1]))) return;
        for (int k = 0; k < 2; ++k) {
            q->pos[k] = q->held_pos[k];
            q->vel[k] = q->held_vel[k];
        }
        ++caught;
    });
    return caught.load() != before;
}

// The step's count of caught values, said once per world on standard
// error the first time there is one.
void reportNonFinite(World& w, int caught) {
    w.nonfinite = caught;
    if (caught == 0 || w.nonfinite_reported) return;
    w.nonfinite_reported = true;
    std::fprintf(stderr,
                 "brisel: step %lld: %d non-finite value(s) held back (particles kept at their last finite "
                 "state); later ones are counted, not reported\n",
                 w.steps + 1, caught);
}

void runStep(World& w);

}  // namespace

namespace flip2d {

// The loops of one step share one team of threads, sized by the largest
// loops, the neighbour walks over all particles.
void display(World& w) {
    brisel::with_step_team(static_cast<int>(w.particles.size()), brisel::walk_grain, [&w] { runStep(w); });
}

void surfaceOfSetUp(World& w) {
    brisel::with_step_team(static_cast<int>(w.particles.size()), brisel::walk_grain, [&w] {
        w.sort->sort(w.particles, 0);
        compute_average_position_density(w);  // smoothed positions, and densities for the shapes
        sheet::buildOBB(w);
        w.sort->sort(w.particles, 1);
        implicit::sampleCellCentres(w);
        if (w.surface == mass_surface::Kind::mass) mass_surface::build(w.mass_surface, w.particles, w.grid.n);
        w.sort->sort(w.particles, 0);         // the bins as the set-up left them
    });
}

}  // namespace flip2d

namespace {

// The fastest a liquid particle can move in the step about to start: its
// velocity with the pending push, and the step's gravity on top.
// On the step's threads, each the particles of its own chunk of the list,
// whose records it works on in the particle loops: the largest of the
// chunks' largest speeds is the largest speed, and a chunk that meets a
// not-a-number speed makes it not a number, as one walk over the list does.
double fastestLiquid(const std::vector<_particle*>& particles, const double gravity[2], double step) {
    // The running largest speed with the next one: a not-a-number speed
    // takes the cap of the substeps.
    const auto faster = [](double fastest, double speed) { return !(speed <= fastest) ? speed : fastest; };
    const int count = static_cast<int>(particles.size());
    const auto fastestOf = [&](int begin, int end) {
        double fastest = 0.0;
        for (int k = begin; k < end; ++k) {
            const _particle* q = particles[k];
            if (q->type != FLUID) continue;
            fastest = faster(fastest, std::hypot(static_cast<double>(q->vel[0]) + q->force[0],
                                                 static_cast<double>(q->vel[1]) + q->force[1]));
            if (std::isnan(fastest)) break;
        }
        return fastest;
    };
    const int chunks = brisel::parallel_threads(count, brisel::light_grain);
    double fastest = 0.0;
    if (chunks == 1) {
        fastest = fastestOf(0, count);
    } else {
        thread_local std::vector<double> leader_chunks;
        std::vector<double>& of_chunk = leader_chunks;  // the leader's, which the loop's threads fill
        of_chunk.assign(static_cast<std::size_t>(chunks), 0.0);
        const brisel::ListChunks cut(count, chunks);
        brisel::parallel_for(chunks, [&](int c) { of_chunk[c] = fastestOf(cut.begin(c), cut.end(c)); }, 1);
        for (double chunk_fastest : of_chunk) {
            fastest = faster(fastest, chunk_fastest);
            if (std::isnan(fastest)) break;
        }
    }
    return fastest + std::hypot(gravity[0], gravity[1]) * step;
}

// Gravity of one of k substeps, and the share of the pending push that is
// left for it: the substep takes force / (substeps left), so the push is
// spread evenly over the step and wholly spent by its last substep. Wall
// particles keep still. A velocity that would not be finite goes back to
// the particle's last finite one, as in a step of one substep.
void applySubstepForces(World& w, const double g[2], double dt, int left, Caught& caught) {
    const double gravity = -g[1] * dt, across = g[0] * dt;
    const float share = 1.0f / static_cast<float>(left);
    forEachParticleFilingShares(w, [gravity, across, share, left, &caught](_particle* q) {
        if (q->type != FLUID) {
            q->vel[0] = q->vel[1] = 0.0f;
            return;
        }
        float next[2];
        for (int k = 0; k < 2; ++k) {
            const float push = left == 1 ? q->force[k] : q->force[k] * share;
            next[k] = q->vel[k] + push;
            q->force[k] = left == 1 ? 0.0f : q->force[k] - push;
        }
        next[1] = static_cast<float>(next[1] - gravity);
        if (across != 0.0) next[0] = static_cast<float>(next[0] + across);
        if (finite(next[0], next[1])) {
            q->vel[0] = next[0];
            q->vel[1] = next[1];
        } else {
            q->vel[0] = q->held_vel[0];
            q->vel[1] = q->held_vel[1];
            ++caught;
        }
    });
}

void runSubstep(World& w, int substep, int substeps, Caught& caught);

void runStep(World& w) {
    Caught caught{0};
    w.scratch.get<MoveFiling>().ready = false;  // filed by a substep's move for its own push-out only
    stageDone(w, nullptr);
    sources::drainAndFill(w);                 // liquid leaves through drains, sources fill up
    obstacles::beginStep(w);                  // a mouse drag becomes this step's motion
    stageDone(w, "sources");
    w.sort->sort(w.particles, 0);             // neighbour queries need current positions
    compute_average_position_density(w);      // density decides round vs fitted shapes
    // No classification of the cells here: nothing up to the transfer to
    // the grid reads the flags, and that classification writes every one.
    stageDone(w, "density");
    sheet::buildOBB(w);                       // thinness of the liquid around every particle
    stageDone(w, "shapes");
    // Refill stretching sheets; the thinning-out after it recounts every
    // mass from its shares, so the seeding leaves that to it.
    if (w.splitting) sheet::seedThinSheet(w);
    sheet::collapseThinSheet(w);              // thin out surplus seeded particles
    stageDone(w, "seeding+collapse");
    // The sheet passes above look at the shapes of the whole step; the
    // motion below is split so that no liquid particle crosses more than
    // w.cfl cells at a time, counted from the fastest particle now (the
    // transfer, the pressure solve and the wall push-out each see one
    // cell around a particle).
    const int substeps = w.cfl > 0.0 ? brisel::substepCount(fastestLiquid(w.particles, w.gravity, w.step), w.cfl, w.grid.n, w.step) : 1;
    w.substeps = substeps;
    for (int s = 0; s < substeps; ++s) runSubstep(w, s, substeps, caught);
    // Nothing non-finite reaches the correction, which reads neighbours,
    // nor the next step. The advection leaves the bins holding every
    // particle where it is, as the correction needs.
    // The correction notes a result that is not finite as it writes it,
    // and changes nothing else, so the list is looked at only then.
    if (w.correction && corrector::correct(w)) holdFiniteParticles(w, caught);  // even spacing, once per step
    // The springs reach half a cell, the walls' push-out keeps the liquid
    // three quarters of a cell from every wall particle: a particle at a
    // wall feels its liquid neighbours' springs and no wall, and the
    // correction can take it across the face of a wall cell, where it stays
    // until the next step's advection. A substepped step ends with the
    // liquid off the walls again. (A step of one substep, the default grid's,
    // keeps the correction's positions as they are.)
    // Obstacles keep the correction's springs out of them, too.
    if (w.correction && (w.cfl > 0.0 || obstacles::any(w))) keep_off_walls(w);
    reportNonFinite(w, caught.load());
    stageDone(w, "correction");
    ++w.steps;
}

// One substep of dt / substeps: forces, the transfer to the grid, the
// pressure solve, the transfer back and the move. The picture (the surface
// samples and the drawing) is made in the last substep only, after its
// velocity update and before its move, as a step of one substep makes it.
void runSubstep(World& w, int substep, int substeps, Caught& caught) {
    const bool last = substep == substeps - 1;
    w.substep_dt = substeps == 1 ? w.step : w.step / substeps;
    obstacles::beginSubstep(w, static_cast<double>(substep) / substeps, static_cast<double>(substep + 1) / substeps);
    if (substeps == 1)
        applyGravityAndForces(w, w.gravity, w.step, caught);  // gravity and mouse push become velocity
    else
        applySubstepForces(w, w.gravity, w.substep_dt, substeps - substep, caught);
    // Surface tension pulls the surface particles towards the liquid's
    // centre of curvature, a velocity change of sigma * curvature * dt.
    if (w.surface_tension > 0.0)
        tension::add_surface_tension(w, w.sort, w.particles, static_cast<float>(w.surface_tension), 0.0f,
                                     std::numeric_limits<float>::max(), static_cast<float>(w.substep_dt));
    // No sort here: seeding and collapse re-bin the list themselves when they
    // change it, and nothing has moved since the sort above (or the last
    // substep's advection re-binned), so the bins already hold every
    // particle, in list order, where it is.
    // The transfer's walk over the bins classifies the cells and finds their
    // liquid values on the way, which place the surface at sub-cell
    // precision for the ghost pressures of the solve: nothing moves the
    // particles or reads the values before it (markWater makes the same walk
    // where the transfer falls back to gathering).
    const bool classified = mapper::mapP2GAndClassify(w, w.A, w.L, brisel::liquid_param);
    if (!classified) w.sort->markWater(w.A, brisel::liquid_param, w.L);
    obstacles::markCells(w);                  // the cells an obstacle covers are walls
    saveVelocity(w);                          // FLIP needs the velocity before projection
    enforce_boundary(w);
    if (w.viscosity > 0.0) viscosity::diffuse(w, w.substep_dt);  // implicit, stable for any viscosity
    stageDone(w, "p2g");
    computeDivergence(w);
    if (w.volume_correction) volume::addDensityTarget(w, w.substep_dt);  // back towards the packing's density
    clearPressure(w);
    obstacles::markLiquidValues(w);           // the liquid values were found with the flags
    w.subcell = 1;
    solver::solve(w);
    subtractPressureGradient(w, caught);      // make the liquid divergence-free
    stageDone(w, "pressure");
    enforce_boundary(w);
    extrapolate_velocity(w);                  // particles next to walls read liquid velocities
    velocityChange(w);
    // Nothing between the velocity update and the move looks at the
    // particles' positions or velocities but the picture (the surface reads
    // the smoothed positions and the shapes): where there is none to make,
    // the update moves the particles too, while it has their records at
    // hand, and the advection goes on from there.
    const bool moved = !last || (w.draw_hook == nullptr && w.surface == mass_surface::Kind::classic);
    blendFlipPic(w, caught, moved);
    stageDone(w, "g2p");
    if (last) {
        w.sort->sort(w.particles, 1);         // the surface is centred on smoothed positions
        implicit::sampleCellCentres(w);
        if (w.surface == mass_surface::Kind::mass) mass_surface::build(w.mass_surface, w.particles, w.grid.n);  // true size
        stageDone(w, "surface");
        if (w.draw_hook != nullptr) w.draw_hook(w, w.draw_context);  // the picture: after the update, before the move
        stageDone(w, "draw");
    }
    const bool unsure = moved ? advect_moved(w) : advect_particle(w);  // whether it left a liquid particle not finite
    stageDone(w, "advection");
    // Nothing non-finite reaches the next substep or the correction, which
    // read the particles' positions; a particle sent back is binned anew,
    // so that the bins hold every particle where it is. The advection's
    // last pass over the liquid notes what it leaves not finite; a stage
    // observer that does more than watch may have changed a particle
    // since, so then the whole list is looked at, as after any such note.
    if ((unsure || w.stageHookMayChange()) && holdFiniteParticles(w, caught)) w.sort->sort(w.particles, 0);
}

}  // namespace
