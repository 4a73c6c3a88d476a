// Sources and drains, and the exact bookkeeping of the mass they move.
//
// Shares point at the originals (generation 0) they were taken from, and a
// seeded particle that is removed later gives each share back to its
// origin. An original that leaves through a drain while some of its mass
// still lives in seeded particles therefore cannot be freed: those shares
// would point at nothing. Handing them to another original instead would
// mix two origins' shares in one sum, which is no longer a whole number of
// quanta below 1 and so no longer exact. The drained original stays a
// record out of the tank instead: its own share left (counted in
// mass_out), its share list is one entry of 0, and whatever is given back
// to it later lands there, out of the tank, and counts as gone (massOut
// adds those entries). When all its outstanding mass has come home the
// record is freed and the amount moves into mass_out. Every figure is a
// sum of whole quanta below 2^29, so the double sums are exact.
#include "sim/sources.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "bins/sorter.h"
#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "sim/world.h"

using brisel::World;

namespace sources {

namespace {

bool inside(const scene::Region& r, float x, float y) {
    double c[2];
    scene::centreOf(r, c);
    return scene::contains(r, c[0], c[1], x, y);
}

// Liquid particles inside a drain leave the list (the others keep their
// order); returns whether any left.
bool drain(World& w) {
    if (w.scene.drains.empty()) return false;
    bool any_left = false;
    std::vector<_particle*> kept;
    kept.reserve(w.particles.size());
    for (_particle* q : w.particles) {
        bool leaves = false;
        if (q->type == FLUID)
            for (const scene::Region& d : w.scene.drains) leaves = leaves || inside(d, q->pos[0], q->pos[1]);
        if (!leaves) {
            kept.push_back(q);
            continue;
        }
        any_left = true;
        double carried = 0.0;
        for (const _mass& share : q->mass_list) carried += share.m;
        w.mass_out += carried;
        // An original's own share is its first; all of its mass is home
        // when that share is the whole unit, and then nothing points at it.
        const bool shares_elsewhere = q->gen == 0 && !(q->mass_list.size() == 1 && q->mass_list[0].m == 1.0f &&
                                                       q->mass_list[0].origin == q);
        if (!shares_elsewhere) {
            w.pool.destroy(q);
            continue;
        }
        const float own = q->mass_list[0].origin == q ? q->mass_list[0].m : 0.0f;
        q->mass_list.assign(1, _mass{0.0f, q});
        q->mass = 0.0f;
        w.drained.push_back({q, 1.0f - own});
    }
    if (any_left) w.particles.swap(kept);
    return any_left;
}

// Drained records whose shares have all come home are freed.
void freeSettled(World& w) {
    auto settled = [&w](const World::DrainedOriginal& d) {
        if (d.record->mass_list[0].m != d.outstanding) return false;
        w.mass_out += d.outstanding;
        w.pool.destroy(d.record);
        return true;
    };
    w.drained.erase(std::remove_if(w.drained.begin(), w.drained.end(), settled), w.drained.end());
}

// A new original at a lattice point of a source.
void addOriginal(World& w, float x, float y, const double velocity[2]) {
    _particle* q = w.adopt(w.pool.create());
    setOriginal(w, q, x, y, static_cast<float>(velocity[0]), static_cast<float>(velocity[1]), FLUID);
    // A poured particle joins mid-run: the safety net's last finite state
    // is where it starts.
    q->held_pos[0] = q->pos[0];
    q->held_pos[1] = q->pos[1];
    q->held_vel[0] = q->vel[0];
    q->held_vel[1] = q->vel[1];
    w.mass_in += 1.0;
}

bool fill(World& w) {
    const double now = static_cast<double>(w.steps) * w.step;
    const int n = w.grid.n;
    const double offset = 1.0 / (4 * n), spacing = 1.0 / (2 * n);
    const double quarter = 0.25 / n;
    sorter::list& near = w.scratch.get<sorter::list>();
    bool added = false;
    // Points added in this pass, as lattice indices a * 2n + b, so that two
    // overlapping sources fill a point once (the bins do not hold them yet).
    std::vector<int> taken;
    for (const scene::Source& s : w.scene.sources) {
        if (!(now >= s.start && now < s.stop)) continue;
        const scene::Region& r = s.region;
        for (_particle* q : w.particles)
            if (q->type == FLUID && inside(r, q->pos[0], q->pos[1])) {
                q->vel[0] = static_cast<float>(r.velocity[0]);
                q->vel[1] = static_cast<float>(r.velocity[1]);
            }
        double lo[2], hi[2];
        for (int k = 0; k < 2; ++k) {
            lo[k] = r.shape == scene::Shape::box ? r.min[k] : r.centre[k] - r.radius;
            hi[k] = r.shape == scene::Shape::box ? r.max[k] : r.centre[k] + r.radius;
        }
        const auto index = [&](double v) { return std::clamp(static_cast<int>(std::floor((v - offset) / spacing)), 0, 2 * n - 1); };
        for (int a = index(lo[0]); a <= std::min(2 * n - 1, index(hi[0]) + 1); ++a) {
            for (int b = index(lo[1]); b <= std::min(2 * n - 1, index(hi[1]) + 1); ++b) {
                const float x = static_cast<float>(offset + spacing * a), y = static_cast<float>(offset + spacing * b);
                if (!inside(r, x, y) || w.A[a / 2][b / 2] == WALL) continue;
                if (std::find(taken.begin(), taken.end(), a * 2 * n + b) != taken.end()) continue;
                w.sort->getNeigboringParticles_cell(a / 2, b / 2, 1, 1, near);
                bool occupied = false;
                for (const _particle* o : near)
                    if (o->type == FLUID && std::hypot(o->pos[0] - x, o->pos[1] - y) < quarter) occupied = true;
                if (occupied) continue;
                addOriginal(w, x, y, r.velocity);
                taken.push_back(a * 2 * n + b);
                added = true;
            }
        }
    }
    return added;
}

}  // namespace

bool any(const World& w) { return !w.scene.sources.empty() || !w.scene.drains.empty(); }

void drainAndFill(World& w) {
    if (!any(w)) return;
    freeSettled(w);
    drain(w);
    w.sort->sort(w.particles, 0);
    if (fill(w)) w.sort->sort(w.particles, 0);
}

void reset(World& w) {
    for (const World::DrainedOriginal& d : w.drained) w.pool.destroy(d.record);
    w.drained.clear();
    w.mass_in = w.mass_out = 0.0;
}

}  // namespace sources
