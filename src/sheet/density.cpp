// Density and smoothed position of every particle.
#include "sheet/density.h"

#include <cstddef>
#include <vector>

#include "core/parallel.h"
#include "core/world.h"
#include "grid/kernel.h"
#include "grid/packed_bins.h"
#include "grid/sorter.h"

namespace {

// Kernel radius: two cells, formed as the float 2 / n (the float 0.05f at
// the default grid).
float densityRadius(int n) { return 2.0f / n; }
// How far avg_pos moves from the position toward the neighbours' mean.
// Float, so the pull term is evaluated in float and the kept share 1 - g is
// the double of the float 0.2.
constexpr float pull = 0.2f;

struct Neighbour {
    float x, y, mass;
};
struct Estimate {
    float pos[2];
    float avg_pos[2];  // the previous value stays where nothing is gathered
    float dens;
};
struct DensityScratch {
    packed_bins<Neighbour> near;
    std::vector<_particle*> liquid;
    std::vector<Estimate> estimates;
};

}  // namespace

// Only the 3 x 3 cells around a particle are gathered although the kernel
// reaches two cells; the calibration of max_dens uses the same rule, so
// densities stay comparable with that packing.
void compute_average_position_density() { compute_average_position_density(brisel::defaultWorld()); }

void compute_average_position_density(brisel::World& w) {
    const sorter& bins = *w.sort;
    const float scale = w.max_dens;
    const std::vector<_particle*>& particles = w.particles;
    const float density_radius = densityRadius(bins.n);
    DensityScratch& scratch = w.scratch.get<DensityScratch>();
    // Wall particles neither add weight nor pull: only the others are read.
    packed_bins<Neighbour>& near = scratch.near;
    near.fill(
        bins, [](const _particle* o) { return o->type != WALL; },
        [](const _particle* o) { return Neighbour{o->pos[0], o->pos[1], o->mass}; });
    // Wall particles count as fully packed; the rest are estimated in
    // parallel over compact records of their own, so the threads share the
    // walks evenly and touch no particle record: a record written by
    // another thread must travel between the processors' caches again when
    // the serial passes that follow read it. The results go into the
    // particles afterwards, on this thread.
    std::vector<_particle*>& liquid = scratch.liquid;
    std::vector<Estimate>& estimates = scratch.estimates;
    liquid.clear();
    estimates.clear();
    for (_particle* q : particles) {
        if (q->type == WALL) {
            q->dens = 1.0f;
        } else {
            liquid.push_back(q);
            estimates.push_back({{q->pos[0], q->pos[1]}, {q->avg_pos[0], q->avg_pos[1]}, 0.0f});
        }
    }
    brisel::parallel_for(static_cast<int>(estimates.size()), [&](int k) {
        Estimate& e = estimates[k];
        const float px = e.pos[0], py = e.pos[1];
        float W = 0.0f, Sx = 0.0f, Sy = 0.0f;
        near.visit_cell(bins.cellIndex(px), bins.cellIndex(py), 1, 1, [&](const Neighbour& o) {
            const float ox = o.x - px, oy = o.y - py;
            const float w = kernel::smooth_kernel(ox * ox + oy * oy, density_radius) * o.mass;
            W += w;
            Sx += w * o.x;
            Sy += w * o.y;
        });
        if (W != 0.0f) {
            e.avg_pos[0] = static_cast<float>((Sx * pull) / W + px * (1.0 - pull));
            e.avg_pos[1] = static_cast<float>((Sy * pull) / W + py * (1.0 - pull));
        }
        e.dens = W / scale;
    }, brisel::walk_grain);
    for (std::size_t k = 0; k < liquid.size(); ++k) {
        _particle* q = liquid[k];
        q->avg_pos[0] = estimates[k].avg_pos[0];
        q->avg_pos[1] = estimates[k].avg_pos[1];
        q->dens = estimates[k].dens;
    }
}
