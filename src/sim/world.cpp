#include "sim/world.h"

#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "sim/alloc2d.h"
#include "bins/sorter.h"

namespace brisel {

namespace {

constexpr int ring = Random::ring_size;

// The ring index of r[k]: k - 3 and k - 31 are then k + 31 and k + 3.
int slot(long k) { return static_cast<int>(k % ring); }

}  // namespace

void Random::seed(unsigned s) {
    std::lock_guard<std::mutex> hold(lock_);
    // r[0] = s, r[k] = 16807 r[k-1] mod (2^31 - 1) for k < 31 (Schrage's
    // form on the signed 32-bit seed, as the C library computes it),
    // r[31 … 33] = r[0 … 2], then the feedback; results begin with r[344].
    std::int32_t word = static_cast<std::int32_t>(s == 0 ? 1 : s);
    ring_[0] = static_cast<std::uint32_t>(word);
    for (int k = 1; k < 31; ++k) {
        const std::int32_t hi = word / 127773, lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        ring_[k] = static_cast<std::uint32_t>(word);
    }
    for (int k = 31; k < ring; ++k) ring_[k] = ring_[k - 31];
    at_ = ring;
    for (int k = ring; k < 344; ++k) {
        ring_[slot(at_)] = ring_[slot(at_ + 31)] + ring_[slot(at_ + 3)];
        at_ = slot(at_ + 1) + ring;
    }
}

int Random::next() {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t value = ring_[slot(at_ + 31)] + ring_[slot(at_ + 3)];
    ring_[slot(at_)] = value;
    at_ = slot(at_ + 1) + ring;
    return static_cast<int>(value >> 1);
}

Random::State Random::state() const {
    std::lock_guard<std::mutex> hold(lock_);
    State out;
    for (int k = 0; k < ring; ++k) out.ring[k] = ring_[k];
    out.at = at_;
    return out;
}

bool Random::restore(const State& state) {
    // next() keeps at_ in [ring, 2 ring): the ring index plus one turn.
    if (state.at < ring || state.at >= 2 * ring) return false;
    std::lock_guard<std::mutex> hold(lock_);
    for (int k = 0; k < ring; ++k) ring_[k] = state.ring[k];
    at_ = state.at;
    return true;
}

namespace {

std::uint64_t splitmix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

int keyedDraw(std::uint64_t pass, DrawFor purpose, std::uint64_t key, std::uint64_t index) {
    std::uint64_t h = splitmix(key);
    h = splitmix(h ^ pass);
    h = splitmix(h ^ static_cast<std::uint64_t>(purpose));
    h = splitmix(h ^ index);
    // The top 31 bits, the best mixed.
    return static_cast<int>(h >> 33);
}

std::uint64_t mixKey(std::uint64_t value) { return splitmix(value); }

std::uint64_t childKey(std::uint64_t step, std::uint64_t a, std::uint64_t b) {
    return splitmix(splitmix(splitmix(a) ^ b) ^ step);
}

_particle* ParticlePool::create() {
    std::lock_guard<std::mutex> hold(lock_);
    ++live_;
    if (!free_.empty()) {
        _particle* q = free_.back();
        free_.pop_back();
        *q = _particle();
        return q;
    }
    if (used_in_last_ == block_size) {
        blocks_.emplace_back(new _particle[block_size]());
        used_in_last_ = 0;
    }
    return &blocks_.back()[used_in_last_++];
}

bool ParticlePool::owns(const _particle* q) const {
    const std::less<const _particle*> before;
    for (const auto& block : blocks_)
        if (!before(q, block.get()) && before(q, block.get() + block_size)) return true;
    return false;
}

void ParticlePool::destroy(_particle* q) {
    if (q == nullptr) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (!owns(q)) {
        delete q;
        return;
    }
    // The share list's memory goes now, not when the record is reused.
    std::vector<_mass>().swap(q->mass_list);
    free_.push_back(q);
    --live_;
}

World::World(int n) : grid{n} { allocate(); }

World::~World() { release(); }

void World::resize(int n) {
    release();
    grid = Grid{n};
    allocate();
}

void World::allocate() {
    const int n = grid.n;
    if (n < min_cells || n > max_cells)
        throw std::invalid_argument("grid of " + std::to_string(n) + " cells per side; allowed are " +
                                    std::to_string(min_cells) + " to " + std::to_string(max_cells));
    pressure_solver = defaultPressureSolver(n);
    cfl = defaultCfl(n);
    volume_correction = defaultVolumeCorrection(n) ? 1 : 0;
    keyed_random = defaultKeyedRandom(n);
    // Cell grids are n x n, the staggered faces (n + 1) x n and n x (n + 1),
    // all made with one spare.
    A = alloc2D<char>(n);
    d = alloc2D<float>(n);
    p = alloc2D<float>(n);
    L = alloc2D<float>(n);
    SL = alloc2D<float>(n);
    u = new float**[2]{alloc2D<float>(grid.faces()), alloc2D<float>(grid.faces())};
    u_save = new float**[2]{alloc2D<float>(grid.faces()), alloc2D<float>(grid.faces())};
    sort = new sorter(n);
}

void World::release() {
    for (_particle* q : particles) pool.destroy(q);
    particles.clear();
    for (const DrainedOriginal& gone : drained) pool.destroy(gone.record);
    drained.clear();
    obstacles.clear();
    obstacle_cells.clear();
    fixed_walls.clear();
    delete sort;
    sort = nullptr;
    free2D(A);
    free2D(d);
    free2D(p);
    free2D(L);
    free2D(SL);
    for (float*** faces : {u, u_save}) {
        if (faces == nullptr) continue;
        free2D(faces[0]);
        free2D(faces[1]);
        delete[] faces;
    }
    u = u_save = nullptr;
    // Scratch is sized by the grid; the passes make it anew.
    scratch = Scratch();
}

void applySceneSwitches(World& w) {
    const scene::Switches& s = w.scene.switches;
    if (s.splitting) w.splitting = *s.splitting;
    if (s.correction) w.correction = *s.correction;
    if (s.jittered) w.jittered = *s.jittered;
    if (s.stuck_reposition) w.stuck_reposition = *s.stuck_reposition;
    const scene::Physics& physics = w.scene.physics;
    if (physics.cfl) w.cfl = *physics.cfl;
    if (physics.volume_correction) w.volume_correction = *physics.volume_correction ? 1 : 0;
    if (physics.gravity) {
        w.gravity[0] = (*physics.gravity)[0];
        w.gravity[1] = (*physics.gravity)[1];
    }
    if (physics.step) w.step = *physics.step;
    if (physics.flip) w.flip = *physics.flip;
    if (physics.surface_tension) w.surface_tension = *physics.surface_tension;
    if (physics.viscosity) w.viscosity = *physics.viscosity;
}

double massOut(const World& w) {
    double out = w.mass_out;
    for (const World::DrainedOriginal& d : w.drained) out += d.record->mass_list[0].m;
    return out;
}

int substepCount(double speed, double cfl, int n, double step) {
    if (!(cfl > 0.0)) return 1;
    // Cells crossed in one whole step; a not-a-number speed fails every
    // comparison and takes the cap.
    const double cells = speed * step * n / cfl;
    if (!(cells <= max_substeps)) return max_substeps;
    return cells <= 1.0 ? 1 : static_cast<int>(std::ceil(cells));
}

namespace {

// Storage of the default world, made on first use and never moved, so the
// references of the global names stay valid across renewals.
alignas(World) unsigned char default_storage[sizeof(World)];
World* default_world = nullptr;

}  // namespace

World& defaultWorld() {
    if (default_world == nullptr) default_world = new (default_storage) World();
    return *default_world;
}

void renewDefaultWorld(int n) {
    // Refused before the old world goes, so the storage always holds one.
    if (n < min_cells || n > max_cells) throw std::invalid_argument("grid of " + std::to_string(n) + " cells per side");
    World& old = defaultWorld();
    old.~World();
    default_world = new (default_storage) World(n);
}

}  // namespace brisel
