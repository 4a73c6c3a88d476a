// Density and smoothed position of every particle.
#include "sheet/density.h"

#include <vector>

#include "core/parallel.h"
#include "core/state.h"
#include "grid/kernel.h"
#include "grid/packed_bins.h"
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
    // Wall particles neither add weight nor pull: only the others are read.
    struct Neighbour {
        float x, y, mass;
    };
    static packed_bins<Neighbour> near;
    near.fill(
        bins, [](const _particle* o) { return o->type != WALL; },
        [](const _particle* o) { return Neighbour{o->pos[0], o->pos[1], o->mass}; });
    // Wall particles count as fully packed; the rest are estimated in
    // parallel, over their own list so the threads share the walks evenly.
    static std::vector<_particle*> liquid;
    liquid.clear();
    for (_particle* q : particles) {
        if (q->type == WALL)
            q->dens = 1.0f;
        else
            liquid.push_back(q);
    }
    brisel::parallel_for(static_cast<int>(liquid.size()), [&](int k) {
        _particle* q = liquid[k];
        const float px = q->pos[0], py = q->pos[1];
        float W = 0.0f, Sx = 0.0f, Sy = 0.0f;
        near.visit_cell(bins.cellIndex(px), bins.cellIndex(py), 1, 1, [&](const Neighbour& o) {
            const float ox = o.x - px, oy = o.y - py;
            const float w = kernel::smooth_kernel(ox * ox + oy * oy, density_radius) * o.mass;
            W += w;
            Sx += w * o.x;
            Sy += w * o.y;
        });
        // With nothing gathered the previous smoothed position stays.
        if (W != 0.0f) {
            q->avg_pos[0] = static_cast<float>((Sx * pull) / W + px * (1.0 - pull));
            q->avg_pos[1] = static_cast<float>((Sy * pull) / W + py * (1.0 - pull));
        }
        q->dens = W / scale;
    }, brisel::walk_grain);
}
