// One simulation: everything it keeps between steps, owned by one object.
// Two worlds share nothing, so they step independently, one after the other
// or at the same time on different threads, and each gives the results it
// gives alone. The program's global names (state.h) are views onto one
// default world; new code takes the world explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "sim/constants.h"
#include "sim/particle.h"
#include "sim/scene_file.h"
#include "surface/mass_surface.h"

class sorter;

namespace brisel {

struct World;

// How a world solves for pressure. ic0: conjugate gradients with the
// incomplete-Cholesky factor, the program's own solve, whose iterations grow
// with the grid and whose triangular solves run on one thread. multigrid:
// conjugate gradients with a multigrid cycle as the preconditioner, in
// double precision: about the same number of iterations at every grid size
// and parallel throughout, so it pays on fine grids. Both solve the same
// system to the same residual bound; their pressures differ in the last
// digits, so only ic0 gives the program's reference results.
enum class PressureSolver { ic0, multigrid };

// The solve a world of n cells per side starts with, and takes again when
// resized: ic0 up to 64 cells per side, where it is cheap and gives the
// program's reference results; multigrid above, where ic0's iterations
// (about 2n/3 on the dam break) and its one-thread triangular solves make it
// a large and serial part of the step.
inline PressureSolver defaultPressureSolver(int n) { return n <= 64 ? PressureSolver::ic0 : PressureSolver::multigrid; }

// How finely a world of n cells per side splits its steps: the most cells a
// liquid particle may cross in one substep (0: no limit, every step is one
// substep). The default grid keeps its one move per step, which its results
// were made with; every other grid keeps a particle within one cell per
// substep, since the step's time does not shrink with the cells and a fast
// particle would otherwise jump several cells past everything the transfer
// and the pressure solve see.
inline double defaultCfl(int n) { return n == N ? 0.0 : 1.0; }
// Whether a world of n cells per side steers its liquid back to the density
// of the scene's packing: off on the default grid (its results), on on every
// other one.
inline bool defaultVolumeCorrection(int n) { return n != N; }
// The most substeps a step is split into, so that a wild velocity cannot
// make one step take forever.
constexpr int max_substeps = 64;
// Substeps of one step of `step` seconds (0.006 unless the scene says otherwise) for a liquid that moves at most `speed` (domain
// units a second) on n cells per side, each move at most `cfl` cells: 1 when
// cfl is 0 (no limit) or the speed is 0; at most max_substeps, also for an
// infinite or not-a-number speed.
int substepCount(double speed, double cfl, int n, double step = 0.006);

// The keyboard switches a world starts with (0 or 1), before its scene or
// the options change them; the programs' help texts quote these.
struct SwitchDefaults {
    static constexpr int correction = 1;
    static constexpr int splitting = 1;
    static constexpr int stuck_reposition = 1;
    static constexpr int jittered = 0;
};

// The scene a world starts with unless told otherwise.
inline constexpr const char* default_scene = "dam-break";

// The C library's rand() as glibc makes it: the additive feedback
// generator r[k] = r[k-3] + r[k-31] (mod 2^32) seeded with 1, each result
// r[k] >> 1. A world draws from its own stream, so its random choices depend
// on its own history only; the sequence is exactly that of an unseeded
// rand(), so the default results are the ones rand() gives. Draws are
// serialised, as the C library's are, because the collapse and the
// correction draw inside parallel loops.
class Random {
public:
    Random() { seed(1); }
    // The stream from its start, as in a fresh process.
    void restart() { seed(1); }
    // The stream srand(s) starts (0 counts as 1, as in the C library).
    void seed(unsigned s);
    // 0 … 2^31 - 1, as rand() returns.
    int next();

    // The stream's whole state: the ring of the last 34 words and the
    // position of the next one (34 … 67), so that a saved world draws on
    // after loading exactly the numbers it would have drawn.
    static constexpr int ring_size = 34;
    struct State {
        std::uint32_t ring[ring_size];
        int at;
    };
    State state() const;
    // Continues from a state that state() gave; false, and the stream
    // unchanged, when `at` lies outside 34 … 67.
    bool restore(const State& state);

private:
    mutable std::mutex lock_;
    std::uint32_t ring_[ring_size];
    int at_ = 0;
};

// What a keyed draw is for: the same particle and pass give unrelated
// numbers for different purposes.
enum class DrawFor : std::uint32_t {
    collapse_round = 1,  // the coin of a round surplus particle
    collapse_close,      // the coin of a particle close to an older one
    coincident,          // the correction's offsets for coincident pairs
    stuck_cells,         // the order of the cells stuck particles go to
    stuck_place,         // a stuck particle's place in its cell
    scene_jitter,        // the offset of a new scene particle
};

// Random numbers that depend only on what they are drawn for: a hash
// (SplitMix64's finaliser, applied in turn) of the pass, the purpose, the
// key of the particle (or 0 for a list) and the index of the draw within
// them. Unlike a stream, no draw shifts another, so a particle's choices do
// not depend on which other particles draw, in what order, or on how many
// threads share the pass. 0 … 2^31 - 1, as rand() returns.
int keyedDraw(std::uint64_t pass, DrawFor purpose, std::uint64_t key, std::uint64_t index);
// The key of a particle that takes no other: spreads a serial (or any
// count) over 64 bits.
std::uint64_t mixKey(std::uint64_t value);
// The key of a particle seeded between parents keyed a and b in the given
// step: neither a position in a list nor the world's serial counter, so the
// same seeding gives the same key whatever else the world holds.
std::uint64_t childKey(std::uint64_t step, std::uint64_t a, std::uint64_t b);

// Whether a world of n cells per side draws keyed numbers (keyedDraw)
// rather than the stream: the default grid keeps the stream, in whose
// order its results were made; every other grid, whose substeps and volume
// correction draw for every particle several times a step, takes keyed ones.
inline bool defaultKeyedRandom(int n) { return n != N; }

// Particle records of one world. Records are made in blocks and reused
// after removal, so a steady population allocates nothing; every record
// still held is freed with the pool. Thread-safe: seeding makes its
// candidates inside a parallel loop.
class ParticlePool {
public:
    ParticlePool() = default;
    ParticlePool(const ParticlePool&) = delete;
    ParticlePool& operator=(const ParticlePool&) = delete;

    // A value-initialised record.
    _particle* create();
    // Gives a record back together with its share list. A record made with
    // new elsewhere (hand-made fixtures) is deleted instead.
    void destroy(_particle* q);
    // Records handed out and not given back.
    std::size_t live() const { return live_; }

private:
    static constexpr std::size_t block_size = 1024;
    bool owns(const _particle* q) const;

    std::mutex lock_;
    std::vector<std::unique_ptr<_particle[]>> blocks_;
    std::size_t used_in_last_ = block_size;
    std::vector<_particle*> free_;
    std::size_t live_ = 0;
};

// Scratch memory of the step's passes, kept between steps so that a steady
// population allocates nothing. Each pass keeps one object of its own type
// here; it is made on first use (always outside parallel loops, on the
// stepping thread) and freed with the world.
class Scratch {
public:
    template <class T>
    T& get() {
        std::shared_ptr<void>& slot = slots_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// What the frame step calls back: the viewer's drawing at the drawing
// point, and an observer of the stages (the benchmark), called with null
// when a step starts and with a stage's name when that stage ends.
using WorldHook = void (*)(World& world, void* context);
using WorldStageHook = void (*)(const char* stage, void* context);

struct World {
    // A world of n cells per side (min_cells … max_cells), with empty grids
    // and no particles; flip2d::init(world) sets the scene up.
    explicit World(int n = N);
    // Makes every grid and the bins anew for n cells per side and removes
    // all particles; the switches stay, the pressure solve, the substep
    // limit and the volume correction become those of the new size
    // (defaultPressureSolver, defaultCfl, defaultVolumeCorrection). Only
    // between steps.
    void resize(int n);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    Grid grid;

    // Every live particle, liquid and wall, in the order they joined the
    // simulation; the records belong to `pool`.
    std::vector<_particle*> particles;
    ParticlePool pool;
    // The main bins, n cells per axis.
    sorter* sort;

    // Cell grids, n x n used (alloc2D with n): flags, divergence (the
    // right-hand side of the pressure solve), pressure, liquid value,
    // surface function.
    char** A;
    float** d;
    float** p;
    float** L;
    float** SL;
    // Face velocities: u[0] the x-faces ((n + 1) x n used), u[1] the y-faces
    // (n x (n + 1) used), each made by alloc2D with n + 1. u_save has the
    // same shape.
    float*** u;
    float*** u_save;

    // Density of a regular packing of unit-mass particles half a cell
    // apart, measured by the scene set-up; divides every density estimate.
    float max_dens = 0.0f;

    // Keyboard switches (0 or 1).
    int correction = SwitchDefaults::correction;
    int splitting = SwitchDefaults::splitting;
    int stuck_reposition = SwitchDefaults::stuck_reposition;
    int jittered = SwitchDefaults::jittered;

    // The pressure solve: 1 puts the free surface at sub-cell precision
    // (ghost pressures from the liquid values), 0 at the cell centres; and
    // the iterations of its last solve.
    int subcell = 1;
    int cg_iterations = 0;
    // Non-finite values the last step caught and held back: particle
    // velocities or positions kept at their last finite state, and grid
    // faces kept at their value before the pressure update. The first
    // step that catches any says so on standard error, once per world.
    int nonfinite = 0;
    bool nonfinite_reported = false;
    // How the pressure is solved: defaultPressureSolver(n) unless set.
    PressureSolver pressure_solver = PressureSolver::ic0;

    // Substeps: the most cells a liquid particle may cross in one
    // (defaultCfl(n) unless set; 0: one substep a step), the substeps the
    // last step took, and the time of the substep under way (0.006 while a
    // step is one substep), which the advection moves the particles by.
    double cfl = 0.0;
    int substeps = 1;
    double substep_dt = 0.006;
    // 1: every substep's pressure solve also pushes compressed liquid cells
    // apart and draws sparse ones together, towards the mass a cell of the
    // scene's packing holds (defaultVolumeCorrection(n) unless set).
    int volume_correction = 0;

    // The physics of the scene, unless the options say otherwise: gravity
    // (domain units / s^2), the time of one step (s; the window's frame and
    // the CSV's row), the FLIP share of the velocity update, the surface
    // tension's strength and the kinematic viscosity (0: off).
    double gravity[2] = {0.0, -brisel::gravity};
    double step = 0.006;
    double flip = brisel::flip_share;
    double surface_tension = 0.0;
    double viscosity = 0.0;

    // Mass bookkeeping of the sources and drains, in units of a scene
    // particle, since the scene was set up: what the sources added, and
    // what left through the drains with the particles that carried it
    // (massOut adds the shares that came home to drained originals since).
    // The liquid's mass stays exactly the scene's + mass_in - massOut().
    double mass_in = 0.0;
    double mass_out = 0.0;
    // Originals that left through a drain while shares of theirs lived on
    // in seeded particles: kept out of the tank as records, so those
    // shares still point at a live record. A share given back to one comes
    // home out of the tank and counts as gone; once all have come home
    // (`outstanding`) the record is freed.
    struct DrainedOriginal {
        _particle* record;
        float outstanding;
    };
    std::vector<DrainedOriginal> drained;

    // The moving solids of the scene: where each is now, how fast it moves
    // in the substep under way, and a drag of the window's mouse.
    struct ObstacleState {
        scene::Region shape;  // its shape and size (where it lies does not count)
        int path = -1;        // its description in scene.obstacles; -1: made by a drag
        double pos[2] = {0, 0};
        double next[2] = {0, 0};  // where it is at the end of the substep under way
        double vel[2] = {0, 0};
        // Dragged: the obstacle goes from `from` to `to` over the step
        // under way, on its way to `target`, where the cursor took it; its
        // path is forgotten and it stays where it was left.
        bool held = false;
        double from[2] = {0, 0};
        double to[2] = {0, 0};
        double target[2] = {0, 0};
    };
    std::vector<ObstacleState> obstacles;
    // The obstacle the mouse holds (-1: none) and the cursor's offset from
    // its centre.
    int grabbed = -1;
    double grab_offset[2] = {0, 0};
    // Per cell (i * n + j): the obstacle covering it (its centre lies
    // inside), or -1; and the cells of the scene's own walls.
    std::vector<int> obstacle_cells;
    std::vector<char> fixed_walls;
    // Time since the scene was set up at the end of the substep under way.
    double substep_end = 0.0;

    // The liquid region the picture shows and the figures measure: the
    // classic surface function (SL, always computed), or the liquid at its
    // true size, built at the drawing point when selected.
    mass_surface::Kind surface = mass_surface::Kind::classic;
    mass_surface::Surface mass_surface;

    // What flip2d::init(world) sets up; empty: the default scene.
    scene::Description scene;

    // Steps taken since the scene was set up.
    long long steps = 0;

    Random random;
    // Keyed draws instead of the stream (defaultKeyedRandom(n), set with the
    // grid), and the count of passes that drew keyed numbers so far: every
    // such pass takes the next number as its own (nextPass), so that no two
    // passes share their numbers.
    bool keyed_random = false;
    std::uint64_t random_pass = 0;
    std::uint64_t nextPass() { return random_pass++; }
    Scratch scratch;

    WorldHook draw_hook = nullptr;
    void* draw_context = nullptr;
    WorldStageHook stage_hook = nullptr;
    void* stage_context = nullptr;
    // Set by an observer that only watches (a clock): it changes no
    // particle between the stages, so the step keeps the filings that a
    // team's particle loops make for the passes after them, as without one.
    bool stage_hook_watches_only = false;
    // Whether an installed stage observer may change the particles between
    // the stages.
    bool stageHookMayChange() const { return stage_hook != nullptr && !stage_hook_watches_only; }

    // A record for a particle that joins the simulation now: from the pool,
    // numbered after every particle that joined before it.
    _particle* adopt(_particle* q) {
        q->serial = ++last_serial;
        q->key = mixKey(q->serial);
        return q;
    }
    // The serial the last particle that joined took, and setting it when a
    // saved world is loaded: particles that join later are numbered on
    // from there, as in the world that was saved.
    std::uint64_t lastSerial() const { return last_serial; }
    void restoreLastSerial(std::uint64_t serial) { last_serial = serial; }

private:
    void allocate();
    void release();

    std::uint64_t last_serial = 0;
};

// Sets the switches and the physics the world's scene gives defaults for.
void applySceneSwitches(World& world);

// The mass that has left through the drains since the scene was set up.
double massOut(const World& world);

// The world the program's global names and argument-free functions use.
World& defaultWorld();
// Replaces the default world by a new one of n cells per side, in the same
// place, so that the global names see it: no particles, default switches,
// the random stream from its start, fresh scratch. Only between steps.
void renewDefaultWorld(int n = N);

}  // namespace brisel
