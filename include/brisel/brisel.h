// brisel as a library: a two-dimensional FLIP liquid simulation that keeps
// thin sheets from tearing, for programs of your own. One Simulation is one
// tank with everything it keeps between steps; two Simulations share
// nothing and may step at the same time on different threads.
//
//   brisel::Settings settings;
//   settings.scene = "drop";
//   brisel::Simulation sim(settings);
//   sim.step(100);
//   std::printf("%d liquid particles\n", sim.stats().liquid);
//
// The settings are the command-line options of brisel and brisel-headless,
// checked by the same code: a bad one throws brisel::Error with the message
// the programs print for it. stats() gives the columns of one CSV row of
// brisel-headless, measured by the runner's own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#define BRISEL_API
#else
#define BRISEL_API __attribute__((visibility("default")))
#endif

namespace brisel {

// Why a setting, a scene or a picture was refused: what() is one line.
class BRISEL_API Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~Error() override;
};

// How a simulation starts; every field has the programs' default.
struct Settings {
    std::string scene = "dam-break";  // a built-in name (built_in_scenes()) or a scene file (JSON)
    int grid = 40;                    // cells per side, 16 to 256
    // The keyboard switches at the start; unset ones take the scene's
    // default, else the program's (splitting, correction and
    // stuck_reposition on, jittered off).
    std::optional<bool> splitting;
    std::optional<bool> correction;
    std::optional<bool> jittered;
    std::optional<bool> stuck_reposition;
    std::string surface = "classic";  // the liquid drawn and measured: "classic" or "mass" (its true size)
    std::string pressure;             // "ic0", "multigrid", or empty: ic0 up to grid 64, multigrid above
    int threads = 0;                  // threads of a step; 0: OpenMP's own setting (OMP_NUM_THREADS)
};

// One CSV row of brisel-headless: the figures after the last step (the
// scene as set up before the first, with no surface or solve yet).
struct Stats {
    long long step = 0;          // steps taken since the scene was set up
    std::size_t particles = 0;   // liquid and wall
    int liquid = 0;
    int seeded = 0;              // liquid particles made by sheet seeding (generation != 0)
    int wall = 0;
    double mass = 0.0;           // the sum of every liquid particle's mass shares
    int fluid_cells = 0;
    double area = 0.0;           // of the region drawn as liquid, in units of the unit square
    double max_speed = 0.0;      // of the fastest liquid particle
    int cg_iterations = 0;       // of the last pressure solve
    double step_ms = 0.0;        // wall time of the last step
    int regions = 0;             // connected pieces of the region drawn as liquid
    double area_ratio = 0.0;     // area over the area the liquid's mass covers at rest
    int nonfinite = 0;           // non-finite values the last step caught and held back
    int substeps = 0;            // substeps the last step took
    double front = 0.0;          // largest x of a liquid particle
    double depth = 0.0;          // mean height of the liquid's surface over the floor
    double mass_in = 0.0;        // mass the sources added since the set-up
    double mass_out = 0.0;       // mass that left through the drains since the set-up
};

// What particles() copies: particle k's values at index k (positions and
// velocities as x, y pairs), in the order the particles joined.
struct Particles {
    std::vector<float> positions;             // 2 per particle, domain units of the unit square
    std::vector<float> velocities;            // 2 per particle, domain units per second
    std::vector<double> masses;               // the sum of each particle's mass shares
    std::vector<std::int32_t> generations;    // 0: a particle of the scene; > 0: made by seeding
    std::vector<std::int8_t> kinds;           // kind_liquid or kind_wall
};
constexpr std::int8_t kind_liquid = 1;
constexpr std::int8_t kind_wall = -1;

// The simulation's grids. Cell fields are n x n; the face velocities are
// (n + 1) x n (u, the x-faces) and n x (n + 1) (v, the y-faces). Index
// (i, j): i along x, j along y.
enum class Field {
    pressure,  // p
    liquid,    // L, the liquid value of the pressure solve's sub-cell surface
    surface,   // SL, the surface function at the cell centres (negative inside)
    u,         // x-face velocities
    v,         // y-face velocities
};
// Cell flags, in flags(): air, liquid or wall.
constexpr std::int8_t cell_air = 0;
constexpr std::int8_t cell_liquid = 1;
constexpr std::int8_t cell_wall = -1;

// A grid as the simulation holds it, read in place. Valid until the next
// step, and only while its Simulation lives.
template <class T>
class GridView {
public:
    GridView(const T* const* rows, int nx, int ny) : rows_(rows), nx_(nx), ny_(ny) {}
    int nx() const { return nx_; }
    int ny() const { return ny_; }
    T operator()(int i, int j) const { return rows_[i][j]; }
    // All values, out[i * ny + j] for (i, j).
    void copy_to(T* out) const {
        for (int i = 0; i < nx_; ++i)
            for (int j = 0; j < ny_; ++j) out[static_cast<std::size_t>(i) * ny_ + j] = rows_[i][j];
    }

private:
    const T* const* rows_;
    int nx_, ny_;
};

class BRISEL_API Simulation {
public:
    // Sets the scene up. Throws Error for a bad setting or scene.
    explicit Simulation(const Settings& settings = Settings());
    ~Simulation();
    Simulation(Simulation&&) noexcept;
    Simulation& operator=(Simulation&&) noexcept;
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // Takes n steps of 0.006 s (n >= 0; Error otherwise).
    void step(int n = 1);
    // A push with the mouse as the window makes it, from (x, y) by (dx, dy)
    // in domain units; it acts on the next step.
    void push(float x, float y, float dx, float dy);

    const Settings& settings() const;
    int grid() const;            // cells per side
    long long steps() const;     // taken since the scene was set up
    double time() const;         // simulated seconds since then

    std::size_t particle_count() const;
    // Copies every particle's values into `out`, whose memory is reused.
    void particles(Particles& out) const;
    Particles particles() const;

    GridView<float> field(Field field) const;
    GridView<signed char> flags() const;

    // The figures brisel-headless prints for the last step.
    Stats stats() const;

    // Saves everything the simulation keeps between steps (the format of
    // brisel-headless --save-state), through a temporary file renamed over
    // `path`. Throws Error with a one-line message.
    void save_state(const std::string& path) const;
    // A simulation that goes on from a saved state (brisel-headless
    // --save-state, or save_state above) as the one that saved it would
    // have. Its settings are the state's (threads: OpenMP's own). Throws
    // Error for a file that is missing, damaged, foreign or newer.
    static Simulation load_state(const std::string& path);

    // Exports the step as it stands into folder `dir` (made if missing), as
    // brisel-headless --export does: "vtk" (particles, grid and outline
    // with a ParaView collection that lists every step exported into the
    // folder by this simulation), "ply" or "csv" (the particles). Throws
    // Error with a one-line message.
    void export_frame(const std::string& dir, const std::string& format = "vtk");

    // Whether this build can render (it needs EGL and OpenGL).
    static bool can_render();
    // The picture of the last step as brisel-headless --frames saves it (the
    // window's drawing without the overlay), width x height pixels of R, G,
    // B bytes, top row first, into rgb (width * height * 3 bytes). Before
    // the first step (and after loading a state, until the next step) it
    // shows the state as it stands. Throws Error when the
    // build has no picture support or no off-screen context can be made.
    void render(unsigned char* rgb, int width, int height) const;

private:
    struct Impl;
    explicit Simulation(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The built-in scenes' names, in alphabetical order.
BRISEL_API std::vector<std::string> built_in_scenes();

}  // namespace brisel
