// The frame step: one time step of dt = 0.006, stage by stage, with the
// arithmetic the driver does itself kept in the small helpers below.
#include <cstddef>

#include "core/constants.h"
#include "core/flip2d.h"
#include "core/state.h"
#include "grid/advection.h"
#include "grid/boundary.h"
#include "grid/mapper.h"
#include "grid/sorter.h"
#include "pressure/implicit.h"
#include "pressure/mass_surface.h"
#include "pressure/solver.h"
#include "sheet/corrector.h"
#include "sheet/density.h"
#include "sheet/obb.h"
#include "sheet/sheet.h"

using brisel::N;

namespace {

flip2d::DrawHook draw_hook = nullptr;
flip2d::StageHook stage_hook = nullptr;

// Tells an installed stage observer (the benchmark) that a stage of the
// step has ended; null marks the start of a step.
void stageDone(const char* stage) {
    if (stage_hook != nullptr) stage_hook(stage);
}

// Used faces: x-faces [0, N] x [0, N-1], y-faces [0, N-1] x [0, N].
template <class Face>
void forEachFace(Face&& face) {
    for (int i = 0; i <= N; ++i)
        for (int j = 0; j < N; ++j) face(0, i, j);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j <= N; ++j) face(1, i, j);
}

// Every cell, i fastest.
template <class Cell>
void forEachCell(Cell&& cell) {
    for (int j = 0; j < N; ++j)
        for (int i = 0; i < N; ++i) cell(i, j);
}

void applyGravity() {
    for (_particle* q : particles) q->force[1] = static_cast<float>(q->force[1] - brisel::gravity_step);
}

// Liquid particles take up the collected force; wall particles never move.
void foldForces() {
    for (_particle* q : particles) {
        if (q->type == FLUID) {
            q->vel[0] += q->force[0];
            q->vel[1] += q->force[1];
            q->force[0] = q->force[1] = 0.0f;
        } else {
            q->vel[0] = q->vel[1] = 0.0f;
        }
    }
}

void saveVelocity() {
    forEachFace([](int a, int i, int j) { u_save[a][i][j] = u[a][i][j]; });
}

// After this u_save holds the change that projection and extrapolation
// made to the grid velocity, which FLIP hands back to the particles.
void velocityChange() {
    forEachFace([](int a, int i, int j) { u_save[a][i][j] = u[a][i][j] - u_save[a][i][j]; });
}

void computeDivergence() {
    forEachCell([](int i, int j) {
        d[i][j] = A[i][j] == FLUID
                      ? ((u[0][i + 1][j] - u[0][i][j]) + (u[1][i][j + 1] - u[1][i][j])) / brisel::dx
                      : 0.0f;
    });
}

void clearPressure() {
    forEachCell([](int i, int j) { p[i][j] = 0.0f; });
}

void computeLiquidValues() {
    forEachCell([](int i, int j) { L[i][j] = sort->levelset(i, j, brisel::liquid_param); });
}

// The gradient across a face from cell 0 to cell 1. Where the face crosses
// the surface, the outside cell counts with the ghost pressure that puts
// zero pressure at the interpolated surface: the liquid pressure times the
// (negative) ratio of the liquid values, as the matrix of the solve assumes.
float pressureJump(int i1, int j1, int i0, int j0) {
    float p1 = p[i1][j1], p0 = p[i0][j0];
    const float L1 = L[i1][j1], L0 = L[i0][j0];
    if (L1 * L0 < 0) {
        if (L1 >= 0) p1 = static_cast<float>(static_cast<double>(L1) / L0 * p0);
        if (L0 >= 0) p0 = static_cast<float>(static_cast<double>(L0) / L1 * p1);
    }
    return p1 - p0;
}

// Interior faces only; the box sides are closed by the boundary pass.
void subtractPressureGradient() {
    for (int i = 1; i < N; ++i)
        for (int j = 0; j < N; ++j) u[0][i][j] -= pressureJump(i, j, i - 1, j) / brisel::dx;
    for (int i = 0; i < N; ++i)
        for (int j = 1; j < N; ++j) u[1][i][j] -= pressureJump(i, j, i, j - 1) / brisel::dx;
}

// FLIP keeps the particle's own velocity and adds the grid's change; PIC
// takes the grid velocity. 0.9 FLIP keeps the motion lively without the
// noise of pure FLIP.
void blendFlipPic() {
    for (_particle* q : particles) {
        q->flip_vel[0] = q->vel[0];
        q->flip_vel[1] = q->vel[1];
    }
    mapper::mapG2P(particles, u_save, N);
    for (_particle* q : particles) {
        q->flip_vel[0] += q->vel[0];
        q->flip_vel[1] += q->vel[1];
    }
    mapper::mapG2P(particles, u, N);
    const double pic_share = 1.0 - brisel::flip_share;
    for (_particle* q : particles)
        for (int k = 0; k < 2; ++k)
            q->vel[k] = static_cast<float>(pic_share * q->vel[k] + brisel::flip_share * q->flip_vel[k]);
}

// The surface function at every cell centre, each particle's shape read
// once for all the cells that see it; and the liquid at its true size
// where that is what the picture shows.
void sampleSurface() {
    implicit::sampleCellCentres(sort, SL, brisel::liquid_param);
    if (mass_surface::selected == mass_surface::Kind::mass) mass_surface::build(mass_surface::current(), particles, N);
}

}  // namespace

namespace flip2d {

void setDrawHook(DrawHook hook) { draw_hook = hook; }
void setStageHook(StageHook hook) { stage_hook = hook; }

void display() {
    const float x = brisel::liquid_param;
    stageDone(nullptr);
    sort->sort(particles, 0);                 // neighbour queries need current positions
    compute_average_position_density();       // density decides round vs fitted shapes
    sort->markWater(A, x);
    stageDone("density");
    sheet::buildOBB(A, sort, particles);      // thinness of the liquid around every particle
    stageDone("shapes");
    if (splitting) sheet::keepThinSheet(A, sort, particles, 0.2f, 0.5f, 0.025f);  // refill stretching sheets
    sheet::collapseThinSheet(A, sort, particles, 0.2f, 0.5f);  // thin out surplus seeded particles
    stageDone("seeding+collapse");
    applyGravity();
    foldForces();                             // gravity and mouse push become velocity
    sort->sort(particles, 0);                 // seeding and collapse changed the population
    mapper::mapP2G(sort, particles, u, N);
    sort->markWater(A, x);
    saveVelocity();                           // FLIP needs the velocity before projection
    enforce_boundary();
    stageDone("p2g");
    computeDivergence();
    clearPressure();
    computeLiquidValues();                    // sub-cell surface position for the ghost pressures
    solver::setSubcell(1);
    solver::solve(A, L, p, d, N);
    subtractPressureGradient();               // make the liquid divergence-free
    stageDone("pressure");
    enforce_boundary();
    extrapolate_velocity();                   // particles next to walls read liquid velocities
    velocityChange();
    blendFlipPic();
    stageDone("g2p");
    sort->sort(particles, 1);                 // the surface is centred on smoothed positions
    sampleSurface();
    stageDone("surface");
    if (draw_hook != nullptr) draw_hook();    // the picture: after the update, before the move
    stageDone("draw");
    advect_particle();
    stageDone("advection");
    if (correction) corrector::correct(sort, particles, brisel::dt, brisel::half_cell);  // even spacing
    stageDone("correction");
}

}  // namespace flip2d
