// Moving solids in the tank.
#include "transfer/obstacles.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "parallel/parallel.h"
#include "sim/scene_file.h"
#include "sim/world.h"

using brisel::World;

namespace {

// Liquid stays this far outside an obstacle: three quarters of a cell, as
// from the wall particles. A point of a covered cell lies at most half a
// diagonal (0.71 cells) from the cell's centre, which is inside, so liquid
// kept this far out is never in a covered cell.
double clearance(const World& w) { return w.grid.cells(0.75); }

// Half extents of a box obstacle.
void halfExtents(const scene::Region& r, double h[2]) {
    for (int k = 0; k < 2; ++k) h[k] = 0.5 * (r.max[k] - r.min[k]);
}

// The centre, moved so that the whole shape stays in the unit square.
void keepInside(const scene::Region& r, double p[2]) {
    // A box reaches its half extent along each axis, a disc its radius both ways. A disc of radius
    // 0.1 asked to stand at 1.1 ends at 0.9.
    double h[2];
    halfExtents(r, h);
    for (int k = 0; k < 2; ++k) {
        const double reach = r.shape == scene::Shape::box ? h[k] : r.radius;
        p[k] = std::clamp(p[k], reach, 1.0 - reach);
    }
}

// Where a described obstacle's centre is at time t.
void placeAt(const scene::Obstacle& o, double t, double p[2]) {
    if (!o.path.empty()) {
        const std::vector<scene::Keyframe>& f = o.path;
        // Before the first keyframe the obstacle waits at it, and after the last it stays there.
        // Keyframe places are taken as given; keepInside limits only the constant-velocity motion
        // further down.
        if (t <= f.front().t) {
            p[0] = f.front().x;
            p[1] = f.front().y;
            return;
        }
        for (std::size_t k = 1; k < f.size(); ++k) {
            if (t > f[k].t) continue;
            // The earlier checks leave f[k - 1].t < t <= f[k].t, so the divisor is positive even
            // if two keyframes share a time. With keyframes at 1 and 3, t = 1.5 gives s = 0.25.
            const double s = (t - f[k - 1].t) / (f[k].t - f[k - 1].t);
            p[0] = f[k - 1].x + s * (f[k].x - f[k - 1].x);
            p[1] = f[k - 1].y + s * (f[k].y - f[k - 1].y);
            return;
        }
        p[0] = f.back().x;
        p[1] = f.back().y;
        return;
    }
    // The place is worked out from time 0 rather than added up step by step. Clamping it stops the
    // obstacle at the tank's edge, where it rests instead of bouncing.
    for (int k = 0; k < 2; ++k) p[k] = o.start[k] + o.velocity[k] * t;
    keepInside(o.region, p);
}

// Where obstacle k is at the fraction f of the step under way.
void placeAtFraction(const World& w, const World::ObstacleState& o, double f, double p[2]) {
    // Being held overrides any described motion: the place then runs linearly between the ends
    // that beginStep or grab set.
    if (o.held) {
        for (int k = 0; k < 2; ++k) p[k] = o.from[k] + f * (o.to[k] - o.from[k]);
        return;
    }
    // A negative path means no description in the scene to follow, as for the disc that grab
    // makes.
    if (o.path < 0) {
        p[0] = o.pos[0];
        p[1] = o.pos[1];
        return;
    }
    placeAt(w.scene.obstacles[o.path], (static_cast<double>(w.steps) + f) * w.step, p);
}

bool covers(const World::ObstacleState& o, double x, double y) {
    return scene::contains(o.shape, o.pos[0], o.pos[1], x, y);
}

// The covered cells from the obstacles' places; the scene's own walls stay
// theirs. Returns nothing; w.obstacle_cells holds the owner per cell.
void findCovered(World& w) {
    const int n = w.grid.n;
    // Ownership is rebuilt from nothing on each call, with -1 for no owner. fixed_walls must
    // already be filled for this grid, which setUp does even when the scene has no obstacles.
    w.obstacle_cells.assign(static_cast<std::size_t>(n) * n, -1);
    for (int k = 0; k < static_cast<int>(w.obstacles.size()); ++k) {
        const World::ObstacleState& o = w.obstacles[k];
        // The outermost ring of cells is skipped, so it never gets an owner.
        for (int i = 1; i < n - 1; ++i)
            for (int j = 1; j < n - 1; ++j) {
                const std::size_t c = static_cast<std::size_t>(i) * n + j;
                // Where obstacles overlap, the one with the lowest index keeps the cell, and
                // setFaces then uses that one's velocity.
                if (w.fixed_walls[c] || w.obstacle_cells[c] >= 0) continue;
                if (covers(o, (i + 0.5) / n, (j + 0.5) / n)) w.obstacle_cells[c] = k;
            }
    }
}

int coveredBy(const World& w, int i, int j) { return w.obstacle_cells[static_cast<std::size_t>(i) * w.grid.n + j]; }

// The region gives only shape and size; the place is kept in pos and the motion in vel, so the
// copied region's own velocity is zeroed.
World::ObstacleState stateFor(const scene::Region& shape, int path) {
    World::ObstacleState o;
    o.shape = shape;
    o.shape.velocity[0] = o.shape.velocity[1] = 0.0;
    o.path = path;
    return o;
}

}  // namespace

namespace obstacles {

bool any(const World& w) { return !w.obstacles.empty(); }

// For a box offset by (0.13, 0.09) with half extents 0.1 and 0.05, the excesses are 0.03 and 0.04,
// so the distance is 0.05 and the normal (0.6, 0.8).
double distance(const World& w, int k, double x, double y, double normal[2]) {
    const World::ObstacleState& o = w.obstacles[k];
    const double px = x - o.pos[0], py = y - o.pos[1];
    if (o.shape.shape == scene::Shape::disc) {
        const double r = std::hypot(px, py);
        if (r > 0.0) {
            normal[0] = px / r;
            normal[1] = py / r;
        } else {
            // At the disc's exact centre no direction is outward, so up is chosen to keep the
            // normal at unit length.
            normal[0] = 0.0;
            normal[1] = 1.0;
        }
        return r - o.shape.radius;
    }
    double h[2];
    halfExtents(o.shape, h);
    const double qx = std::fabs(px) - h[0], qy = std::fabs(py) - h[1];
    const double sx = px < 0 ? -1.0 : 1.0, sy = py < 0 ? -1.0 : 1.0;
    // At least one excess is positive here, so d is not zero in the divisions. A point exactly on
    // a side goes to the inside case and gets distance 0.
    if (qx > 0.0 || qy > 0.0) {
        const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
        const double d = std::hypot(ox, oy);
        normal[0] = sx * ox / d;
        normal[1] = sy * oy / d;
        return d;
    }
    // Inside: out through the nearest side.
    if (qx > qy) {
        normal[0] = sx;
        normal[1] = 0.0;
        return qx;
    }
    normal[0] = 0.0;
    normal[1] = sy;
    return qy;
}

void setUp(World& w) {
    const int n = w.grid.n;
    w.obstacles.clear();
    w.grabbed = -1;
    // The scene's own walls are recorded before markCells adds obstacle cells to the same flags;
    // afterwards the two could not be told apart.
    w.fixed_walls.assign(static_cast<std::size_t>(n) * n, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) w.fixed_walls[static_cast<std::size_t>(i) * n + j] = w.A[i][j] == WALL;
    for (int k = 0; k < static_cast<int>(w.scene.obstacles.size()); ++k) {
        World::ObstacleState o = stateFor(w.scene.obstacles[k].region, k);
        placeAt(w.scene.obstacles[k], 0.0, o.pos);
        o.next[0] = o.pos[0];
        o.next[1] = o.pos[1];
        w.obstacles.push_back(o);
    }
    // With no obstacles the owner table is left empty, so code that reads it through coveredBy
    // must first check that there are obstacles.
    if (w.obstacles.empty()) {
        w.obstacle_cells.clear();
        return;
    }
    findCovered(w);
    const double keep = clearance(w);
    auto inside = [&](_particle* q) {
        if (q->type != FLUID) return false;
        double normal[2];
        for (int k = 0; k < static_cast<int>(w.obstacles.size()); ++k)
            if (distance(w, k, q->pos[0], q->pos[1], normal) < keep) {
                // Returning at the first obstacle that is too close keeps a particle near two of
                // them from being destroyed twice. The erase below then drops the pointers to
                // destroyed particles.
                w.pool.destroy(q);
                return true;
            }
        return false;
    };
    w.particles.erase(std::remove_if(w.particles.begin(), w.particles.end(), inside), w.particles.end());
    markCells(w);
}

void beginStep(World& w) {
    for (World::ObstacleState& o : w.obstacles) {
        if (!o.held) continue;
        // Towards where the cursor took it, no faster than a scene may set
        // anything moving; it gets there over as many steps as that takes.
        double to[2] = {o.target[0], o.target[1]};
        // Only the local copy is clamped; the target itself keeps the cursor's place, even outside
        // the tank.
        keepInside(o.shape, to);
        const double dx = to[0] - o.pos[0], dy = to[1] - o.pos[1];
        const double reach = scene::max_speed * w.step, far = std::hypot(dx, dy);
        // With a reach of 0.01 and 0.04 to go, s is 0.25 and the obstacle covers a quarter of the
        // way in this step.
        const double s = far > reach ? reach / far : 1.0;
        o.from[0] = o.pos[0];
        o.from[1] = o.pos[1];
        // When the target is within reach it is taken directly, so the obstacle lands on it
        // without rounding error.
        o.to[0] = s == 1.0 ? to[0] : o.pos[0] + s * dx;
        o.to[1] = s == 1.0 ? to[1] : o.pos[1] + s * dy;
    }
}

void beginSubstep(World& w, double f0, double f1) {
    if (w.obstacles.empty()) return;
    const double dt = (f1 - f0) * w.step;
    for (World::ObstacleState& o : w.obstacles) {
        placeAtFraction(w, o, f0, o.pos);
        placeAtFraction(w, o, f1, o.next);
        // Taking velocity from the two places makes it match the real motion, including a stop at
        // the tank's edge. f1 must be greater than f0, or this divides by zero.
        for (int k = 0; k < 2; ++k) o.vel[k] = (o.next[k] - o.pos[k]) / dt;
    }
    findCovered(w);
}

void markCells(World& w) {
    if (w.obstacles.empty()) return;
    const int n = w.grid.n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (coveredBy(w, i, j) >= 0) w.A[i][j] = WALL;
}

void markLiquidValues(World& w) {
    if (w.obstacles.empty()) return;
    const int n = w.grid.n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (coveredBy(w, i, j) >= 0) w.L[i][j] = 1.0f;
}

void setFaces(World& w) {
    if (w.obstacles.empty()) return;
    const int n = w.grid.n;
    char** A = w.A;
    float*** u = w.u;
    // A face between a covered cell and a cell that is no wall moves with
    // the obstacle; between two wall cells nothing flows anyway.
    const auto solid = [&](int a, int b) {
        // Exactly one of the two cells is covered when this is called, so k is that cell's owner.
        const int k = a >= 0 ? a : b;
        return w.obstacles[k].vel;
    };
    for (int i = 1; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const int a = coveredBy(w, i - 1, j), b = coveredBy(w, i, j);
            if ((a >= 0) == (b >= 0)) continue;
            // The uncovered one of the two cells is tested here; if it is a wall, the face keeps
            // its value.
            if ((a >= 0 ? A[i][j] : A[i - 1][j]) == WALL) continue;
            u[0][i][j] = static_cast<float>(solid(a, b)[0]);
        }
    for (int i = 0; i < n; ++i)
        for (int j = 1; j < n; ++j) {
            const int a = coveredBy(w, i, j - 1), b = coveredBy(w, i, j);
            if ((a >= 0) == (b >= 0)) continue;
            if ((a >= 0 ? A[i][j] : A[i][j - 1]) == WALL) continue;
            u[1][i][j] = static_cast<float>(solid(a, b)[1]);
        }
}

void advance(World& w) {
    if (w.obstacles.empty()) return;
    const int n = w.grid.n;
    // The old cells must be released before findCovered overwrites their owners. The scene's own
    // walls have no owner, so they stay WALL.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (coveredBy(w, i, j) >= 0) w.A[i][j] = AIR;
    for (World::ObstacleState& o : w.obstacles) {
        o.pos[0] = o.next[0];
        o.pos[1] = o.next[1];
    }
    findCovered(w);
    markCells(w);
}

void keepOut(World& w) {
    if (w.obstacles.empty()) return;
    const double keep = clearance(w);
    const double margin = w.grid.dx();
    const int count = static_cast<int>(w.particles.size());
    const int obstacles = static_cast<int>(w.obstacles.size());
    // Each pass writes only to its own particle and reads the obstacles, so the particles can be
    // handled in parallel.
    brisel::parallel_for(count, [&](int m) {
        _particle* q = w.particles[m];
        if (q->type != FLUID) return;
        for (int k = 0; k < obstacles; ++k) {
            double n[2];
            const double d = distance(w, k, q->pos[0], q->pos[1], n);
            // With keep at 0.03, a particle at distance 0.01 moves out by 0.02, and one at -0.01,
            // inside, by 0.04. Obstacles are taken in turn, each seeing the position the previous
            // one left.
            if (!(d < keep)) continue;
            for (int c = 0; c < 2; ++c)
                q->pos[c] = static_cast<float>(std::clamp(q->pos[c] + n[c] * (keep - d), margin, 1.0 - margin));
            // Towards the obstacle, the liquid moves no faster than it.
            const double* v = w.obstacles[k].vel;
            const double vn = (q->vel[0] - v[0]) * n[0] + (q->vel[1] - v[1]) * n[1];
            // Only approach is removed; sliding and moving away stay. With normal (1, 0), an
            // obstacle at (1, 0) and liquid at (0.2, 0.5), vn is -0.8 and the liquid leaves with
            // (1, 0.5).
            if (vn < 0.0) {
                q->vel[0] = static_cast<float>(q->vel[0] - vn * n[0]);
                q->vel[1] = static_cast<float>(q->vel[1] - vn * n[1]);
            }
        }
    }, brisel::light_grain);
}

bool grab(World& w, double x, double y) {
    w.grabbed = -1;
    double normal[2];
    // The search does not stop at the first hit, so among overlapping obstacles the one with the
    // highest index is taken.
    for (int k = 0; k < static_cast<int>(w.obstacles.size()); ++k)
        if (distance(w, k, x, y, normal) <= 0.0) w.grabbed = k;
    if (w.grabbed < 0 && w.obstacles.empty()) {
        scene::Region disc;
        disc.shape = scene::Shape::disc;
        disc.radius = 0.05;
        World::ObstacleState o = stateFor(disc, -1);
        o.pos[0] = x;
        o.pos[1] = y;
        keepInside(disc, o.pos);
        o.next[0] = o.pos[0];
        o.next[1] = o.pos[1];
        w.obstacles.push_back(o);
        // The new disc's cells become walls at once. Unlike setUp, this removes no liquid;
        // particles under the disc are left for keepOut to push out.
        findCovered(w);
        markCells(w);
        w.grabbed = 0;
    }
    if (w.grabbed < 0) return false;
    World::ObstacleState& o = w.obstacles[w.grabbed];
    // Remembering where the obstacle was gripped keeps its centre from jumping to the cursor.
    // Gripped at 0.43 with its centre at 0.40, it goes to 0.57 when the cursor reaches 0.60.
    w.grab_offset[0] = x - o.pos[0];
    w.grab_offset[1] = y - o.pos[1];
    // On a first hold all ends are set to the present place, so nothing moves until drag. An
    // obstacle already held keeps its motion under way.
    if (!o.held) {
        o.held = true;
        for (int k = 0; k < 2; ++k) o.from[k] = o.to[k] = o.target[k] = o.pos[k];
    }
    return true;
}

void drag(World& w, double x, double y) {
    if (w.grabbed < 0 || w.grabbed >= static_cast<int>(w.obstacles.size())) return;
    // A non-finite target would pass through the clamp in beginStep and spoil the obstacle's
    // place.
    if (!(std::isfinite(x) && std::isfinite(y))) return;
    World::ObstacleState& o = w.obstacles[w.grabbed];
    o.target[0] = x - w.grab_offset[0];
    o.target[1] = y - w.grab_offset[1];
}

// The obstacle's held flag stays set, so it does not return to its path, and beginStep still
// carries it to the last target.
void release(World& w) { w.grabbed = -1; }

}  // namespace obstacles
