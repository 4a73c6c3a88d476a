// SPH velocity update over the liquid particles.
#include "extras/sph.h"

#include <algorithm>
#include <cmath>

#include "parallel/parallel.h"
#include "bins/sorter.h"

namespace {

// Pressure per unit of density above the rest density.
constexpr double stiffness = 0.0002;
// Viscosity coefficient of the velocity-difference term.
constexpr double viscosity = 0.0003;
// pi as the normalisations use it; 64 pi is written out as 201.0619296.
constexpr double pi = 3.14159265;
constexpr double sixty_four_pi = 201.0619296;

// Cell index of a coordinate for the neighbour query. Unlike the bins' own
// index the upper clamp is n, one past the last cell: a particle on or past
// the far edge then queries only the last cell (and the one beyond, which
// the query skips), not the last two.
int queryIndex(float coord, int n) {
    const float nf = static_cast<float>(n);
    const float c = coord * nf;
    if (c < 0) return 0;
    if (c < nf) return static_cast<int>(c);
    return n;
}

// Every particle of the 3 x 3 cells around p, p itself included. The buffer
// belongs to the caller (one per thread), so the passes do not allocate per
// query.
void gatherNeighbours(const sorter* bins, const _particle* p, sorter::list& out) {
    bins->getNeigboringParticles_cell(queryIndex(p->pos[0], bins->n), queryIndex(p->pos[1], bins->n),
                                      1, 1, out);
}

}  // namespace

namespace SPH2D {
namespace detail {

// The normalisations are function-local statics: their guarded
// initialisation makes the first evaluation, which happens inside a parallel
// pass, set them exactly once, from the radius of that evaluation.

float Wpoly6(float r2, float h) {
    // h^9 in float, the rest in double.
    static const float k_poly = static_cast<float>(315.0 / (std::pow(h, 9.0f) * sixty_four_pi));
    const float h2 = h * h;
    if (r2 > h2) return 0.0f;
    const float e = h2 - r2;
    return k_poly * (e * e * e);
}

float Wlaplacian(float r, float h) {
    // h^6 in float, the division in double.
    static const float k_F_visco = static_cast<float>(45.0 / (std::pow(h, 6.0f) * pi));
    if (r > h) return 0.0f;
    return k_F_visco * (h - r);
}

_Vector2 WgradPressure(_Vector2 r, float h) {
    const float d = static_cast<float>(std::hypot(static_cast<double>(r.x), static_cast<double>(r.y)));
    if (h < d) return {};
    // Set by the first evaluation inside the radius; h^6 in double here.
    static const float k_press =
        static_cast<float>(45.0 / (std::pow(static_cast<double>(h), 6.0) * pi));
    // Two particles on the same spot have no direction between them; the
    // pair exerts no pressure on each other instead of a 0/0 force.
    if (d == 0.0f) return {};
    const float e = h - d;
    const float g = -k_press * (e * e);
    return {r.x / d * g, r.y / d * g};
}

float computeDensity(const sorter* bins, const _particle* p, float h) {
    thread_local sorter::list near;
    gatherNeighbours(bins, p, near);
    float rho = Wpoly6(0.0f, h);
    // Walls and seeded particles count like any other; no mass weighting.
    for (const _particle* q : near) {
        const float ox = p->pos[0] - q->pos[0], oy = p->pos[1] - q->pos[1];
        rho += Wpoly6(ox * ox + oy * oy, h);
    }
    return rho;
}

}  // namespace detail

// Each pass is its own parallel loop and ends before the next: pass 4 reads
// the neighbours' pressure from pass 3, pass 5 the neighbours' velocity,
// which only pass 6 writes. Every iteration writes its own particle only,
// and only liquid particles are written.
void solve_SPH(sorter* bins, std::vector<_particle*>& particles, float h, float dt) {
    using detail::computeDensity;
    // Rest densities are measured once per run, on the first call, for the
    // liquid particles of that moment; a scene reset does not repeat it.
    static bool firstTime = true;
    const int count = static_cast<int>(particles.size());

    if (firstTime) {
        brisel::parallel_for(count, [&](int k) {
            _particle* p = particles[k];
            if (p->type != FLUID) return;
            p->sph_rest_dens = computeDensity(bins, p, h);
        });
        firstTime = false;
    }

    brisel::parallel_for(count, [&](int k) {
        _particle* p = particles[k];
        if (p->type != FLUID) return;
        p->sph_dens = computeDensity(bins, p, h);
    });

    // Only compression pushes: a density below the rest value gives no pull.
    brisel::parallel_for(count, [&](int k) {
        _particle* p = particles[k];
        if (p->type != FLUID) return;
        p->sph_press = static_cast<float>(std::max(0.0, (p->sph_dens - p->sph_rest_dens) * stiffness));
    });

    // Seeded neighbours (gen > 0) exert no pressure here, though they count
    // in the density and the viscosity; wall particles do exert it.
    brisel::parallel_for(count, [&](int k) {
        _particle* p = particles[k];
        if (p->type != FLUID) return;
        thread_local sorter::list near;
        gatherNeighbours(bins, p, near);
        float f[2] = {0.0f, 0.0f};
        for (const _particle* q : near) {
            if (q == p || q->gen > 0) continue;
            const _Vector2 w =
                detail::WgradPressure({p->pos[0] - q->pos[0], p->pos[1] - q->pos[1]}, h);
            // The pressures are added in float, the quotient taken in double.
            const double c = -(p->sph_press + q->sph_press) / (2.0 * q->dens);
            f[0] += static_cast<float>(w.x * c);
            f[1] += static_cast<float>(w.y * c);
        }
        p->sph_press_force[0] = f[0];
        p->sph_press_force[1] = f[1];
    });

    brisel::parallel_for(count, [&](int k) {
        _particle* p = particles[k];
        if (p->type != FLUID) return;
        thread_local sorter::list near;
        gatherNeighbours(bins, p, near);
        float f[2] = {0.0f, 0.0f};
        for (const _particle* q : near) {
            if (q == p) continue;
            const double r = std::hypot(static_cast<double>(p->pos[0] - q->pos[0]),
                                        static_cast<double>(p->pos[1] - q->pos[1]));
            const float w = detail::Wlaplacian(static_cast<float>(r), h);
            for (int a = 0; a < 2; ++a)
                f[a] += static_cast<float>((q->vel[a] - p->vel[a]) * viscosity / q->dens * w);
        }
        p->sph_visc_force[0] = f[0];
        p->sph_visc_force[1] = f[1];
    });

    // Forces per unit density over one time step, all in float.
    brisel::parallel_for(count, [&](int k) {
        _particle* p = particles[k];
        if (p->type != FLUID) return;
        for (int a = 0; a < 2; ++a)
            p->vel[a] += (p->sph_press_force[a] + p->sph_visc_force[a]) * dt / p->sph_dens;
    });
}

}  // namespace SPH2D
