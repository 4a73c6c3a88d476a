// Density and smoothed position of every particle.
#include "sheet/density.h"

#include "core/parallel.h"
#include "core/state.h"
#include "grid/kernel.h"
#include "grid/sorter.h"

namespace {

// Kernel radius: two cells of the 40-cell grid, an absolute length.
constexpr float density_radius = 0.05f;
// How far avg_pos moves from the position toward the neighbours' mean.
// Float, so the pull term is evaluated in float and the kept share 1 - g is
// the double of the float 0.2.
constexpr float pull = 0.2f;

}  // namespace

// Only the 3 x 3 cells around a particle are gathered although the kernel
// reaches two cells; the calibration of max_dens uses the same rule, so
// densities stay comparable with that packing.
void compute_average_position_density() {
    const sorter& bins = *sort;
    const float scale = max_dens;
    brisel::parallel_for(static_cast<int>(particles.size()), [&](int k) {
        _particle* q = particles[k];
        if (q->type == WALL) {
            q->dens = 1.0f;
            return;
        }
        // One buffer per thread: the pass runs every step over every particle.
        thread_local sorter::list near;
        bins.getNeigboringParticles_cell(bins.cellIndex(q->pos[0]), bins.cellIndex(q->pos[1]), 1, 1,
                                         near);
        float W = 0.0f, Sx = 0.0f, Sy = 0.0f;
        for (const _particle* o : near) {
            if (o->type == WALL) continue;
            const float ox = o->pos[0] - q->pos[0], oy = o->pos[1] - q->pos[1];
            const float w = kernel::smooth_kernel(ox * ox + oy * oy, density_radius) * o->mass;
            W += w;
            Sx += w * o->pos[0];
            Sy += w * o->pos[1];
        }
        // With nothing gathered the previous smoothed position stays.
        if (W != 0.0f) {
            q->avg_pos[0] = static_cast<float>((Sx * pull) / W + q->pos[0] * (1.0 - pull));
            q->avg_pos[1] = static_cast<float>((Sy * pull) / W + q->pos[1] * (1.0 - pull));
        }
        q->dens = W / scale;
    });
}
