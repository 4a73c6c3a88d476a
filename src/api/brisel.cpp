// The library's Simulation: a world of its own, set up from the programs'
// options (checked by their parser, so every refusal reads as theirs),
// stepped by the frame step and measured by the headless runner's figures.
#include "brisel/brisel.h"

#include <chrono>
#include <climits>
#include <mutex>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "app/options.h"
#include "app/settings.h"
#include "io/export.h"
#include "io/state.h"
#include "runner.h"
#include "sim/constants.h"
#include "sim/flip2d.h"
#include "sim/scene_file.h"
#include "sim/world.h"
#include "stats/stats.h"

#ifdef BRISEL_LIBRARY_PICTURES
#include <GL/gl.h>

#include "offscreen.h"
#include "viewer/draw.h"
#endif

namespace brisel {

Error::~Error() = default;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw Error(headless::escaped(message)); }

// The settings as the programs' command line would give them, parsed by
// the same options: the checks and their messages are the programs' own.
cli::Simulation parsed(const Settings& s) {
    std::vector<std::string> words = {"--grid", std::to_string(s.grid), "--scene", s.scene, "--surface", s.surface};
    if (!s.pressure.empty()) words.insert(words.end(), {"--pressure", s.pressure});
    const std::pair<const char*, const std::optional<bool>*> switches[] = {
        {"--splitting", &s.splitting},
        {"--correction", &s.correction},
        {"--jittered", &s.jittered},
        {"--stuck-reposition", &s.stuck_reposition}};
    for (const auto& [name, value] : switches)
        if (value->has_value()) words.insert(words.end(), {name, **value ? "on" : "off"});
    if (s.threads != 0) words.insert(words.end(), {"--threads", std::to_string(s.threads)});

    CLI::App app;
    cli::Simulation options;
    cli::addSimulation(app, options);
    int threads = 0;
    app.add_option("--threads", threads)->check(cli::count(1, INT_MAX));
    // CLI11 takes the arguments last to first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        refuse(e.what());
    }
    return options;
}

#ifdef BRISEL_LIBRARY_PICTURES
// One off-screen context serves every simulation of the process, one
// picture at a time.
std::mutex& pictureLock() {
    static std::mutex lock;
    return lock;
}
#endif

}  // namespace

struct Simulation::Impl {
    Settings settings;
    World world;
    double last_step_ms = 0.0;
    // The last export's writer: steps exported again into its folder in
    // its format join its collection.
    std::unique_ptr<io::Exporter> exporter;
#ifdef BRISEL_LIBRARY_PICTURES
    draw::Picture picture;
#endif

    explicit Impl(const Settings& s, int grid) : settings(s), world(grid) {}

    void installHooks() {
#ifdef BRISEL_LIBRARY_PICTURES
        // The picture of a step is the one the step draws at its drawing point.
        world.draw_hook = [](World& w, void* context) { draw::keepPicture(w, static_cast<Impl*>(context)->picture); };
        world.draw_context = this;
#endif
    }
};

Simulation::Simulation(const Settings& settings) {
    const cli::Simulation options = parsed(settings);
    scene::Description chosen;
    try {
        chosen = app::chosenScene(options);
    } catch (const scene::Error& e) {
        refuse(std::string("--scene: ") + e.what());
    }
    impl_ = std::make_unique<Impl>(settings, options.grid);
    World& w = impl_->world;
    app::applyOptions(w, options, chosen);
    impl_->installHooks();
    flip2d::init(w);
}

Simulation::Simulation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Simulation::save_state(const std::string& path) const {
    try {
        io::saveState(impl_->world, path);
    } catch (const io::StateError& e) {
        refuse("save_state: " + path + ": " + e.what());
    }
}

void Simulation::export_frame(const std::string& dir, const std::string& format) {
    io::Format chosen;
    if (format == "vtk")
        chosen = io::Format::vtk;
    else if (format == "ply")
        chosen = io::Format::ply;
    else if (format == "csv")
        chosen = io::Format::csv;
    else
        refuse("--export-format: '" + format + "' is not one of vtk, ply, csv");
    std::string error;
    if (!io::prepareFolder(dir, error)) refuse("--export: " + error);
    std::unique_ptr<io::Exporter>& exporter = impl_->exporter;
    if (!exporter || exporter->folder() != dir || exporter->format() != chosen)
        exporter = std::make_unique<io::Exporter>(dir, chosen);
    if (!exporter->write(impl_->world, impl_->world.steps, error)) refuse("--export: " + error);
}

Simulation Simulation::load_state(const std::string& path) {
    auto impl = std::make_unique<Impl>(Settings(), scene::default_grid);
    World& w = impl->world;
    try {
        io::loadState(path, w);
    } catch (const io::StateError& e) {
        refuse("load_state: " + path + ": " + e.what());
    }
    Settings& s = impl->settings;
    s.scene = w.scene.name.empty() ? std::string(default_scene) : w.scene.name;
    s.grid = w.grid.n;
    s.splitting = w.splitting != 0;
    s.correction = w.correction != 0;
    s.jittered = w.jittered != 0;
    s.stuck_reposition = w.stuck_reposition != 0;
    s.surface = w.surface == mass_surface::Kind::mass ? "mass" : "classic";
    s.pressure = w.pressure_solver == PressureSolver::multigrid ? "multigrid" : "ic0";
    impl->installHooks();
    return Simulation(std::move(impl));
}

Simulation::~Simulation() = default;
Simulation::Simulation(Simulation&&) noexcept = default;
Simulation& Simulation::operator=(Simulation&&) noexcept = default;

void Simulation::step(int n) {
    if (n < 0) refuse("step: the number of steps is negative (" + std::to_string(n) + ")");
    World& w = impl_->world;
#ifdef _OPENMP
    // The thread count is a setting of the calling thread; it is given back
    // afterwards, so that the caller's other OpenMP work keeps its own.
    const int before = omp_get_max_threads();
    if (impl_->settings.threads > 0) omp_set_num_threads(impl_->settings.threads);
#endif
    for (int k = 0; k < n; ++k) {
        const auto begin = std::chrono::steady_clock::now();
        flip2d::display(w);
        impl_->last_step_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    }
#ifdef _OPENMP
    if (impl_->settings.threads > 0) omp_set_num_threads(before);
#endif
}

void Simulation::push(float x, float y, float dx, float dy) { flip2d::motion(impl_->world, x, y, dx, dy); }

const Settings& Simulation::settings() const { return impl_->settings; }
int Simulation::grid() const { return impl_->world.grid.n; }
long long Simulation::steps() const { return impl_->world.steps; }
double Simulation::time() const { return static_cast<double>(impl_->world.steps) * brisel::dt; }
std::size_t Simulation::particle_count() const { return impl_->world.particles.size(); }

void Simulation::particles(Particles& out) const {
    const std::vector<_particle*>& all = impl_->world.particles;
    const std::size_t count = all.size();
    out.positions.resize(2 * count);
    out.velocities.resize(2 * count);
    out.masses.resize(count);
    out.generations.resize(count);
    out.kinds.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const _particle* q = all[k];
        out.positions[2 * k] = q->pos[0];
        out.positions[2 * k + 1] = q->pos[1];
        out.velocities[2 * k] = q->vel[0];
        out.velocities[2 * k + 1] = q->vel[1];
        // Summed as the figures' mass column sums them.
        double mass = 0.0;
        for (const _mass& share : q->mass_list) mass += share.m;
        out.masses[k] = mass;
        out.generations[k] = q->gen;
        out.kinds[k] = q->type;
    }
}

Particles Simulation::particles() const {
    Particles out;
    particles(out);
    return out;
}

GridView<float> Simulation::field(Field field) const {
    const World& w = impl_->world;
    const int n = w.grid.n;
    switch (field) {
        case Field::pressure: return {w.p, n, n};
        case Field::liquid: return {w.L, n, n};
        case Field::surface: return {w.SL, n, n};
        case Field::u: return {w.u[0], n + 1, n};
        case Field::v: return {w.u[1], n, n + 1};
    }
    refuse("field: no such field");
}

GridView<signed char> Simulation::flags() const {
    const World& w = impl_->world;
    // The flags are plain chars holding AIR, FLUID and WALL (0, 1, -1).
    return {reinterpret_cast<const signed char* const*>(w.A), w.grid.n, w.grid.n};
}

Stats Simulation::stats() const {
    const World& w = impl_->world;
    headless::Row row;
    headless::measureWorld(w, row);
    Stats s;
    s.step = w.steps;
    s.particles = row.particles;
    s.liquid = row.liquid;
    s.seeded = row.seeded;
    s.wall = row.wall;
    s.mass = row.mass;
    s.fluid_cells = row.fluid_cells;
    s.area = row.area;
    s.max_speed = row.max_speed;
    s.cg_iterations = row.cg_iterations;
    s.step_ms = w.steps > 0 ? impl_->last_step_ms : 0.0;
    s.regions = row.regions;
    s.area_ratio = row.area_ratio;
    s.nonfinite = w.steps > 0 ? w.nonfinite : 0;
    s.substeps = w.steps > 0 ? row.substeps : 0;
    s.front = row.front;
    s.depth = row.depth;
    s.mass_in = row.mass_in;
    s.mass_out = row.mass_out;
    return s;
}

bool Simulation::can_render() {
#ifdef BRISEL_LIBRARY_PICTURES
    return true;
#else
    return false;
#endif
}

void Simulation::render(unsigned char* rgb, int width, int height) const {
#ifdef BRISEL_LIBRARY_PICTURES
    constexpr int largest = 8192;
    if (width < 1 || width > largest || height < 1 || height > largest)
        refuse("render: the picture size " + std::to_string(width) + " x " + std::to_string(height) +
               " is not within 1 to " + std::to_string(largest) + " on each side");
    std::lock_guard<std::mutex> hold(pictureLock());
    std::string error;
    bool fresh = false;
    if (!offscreen::acquire(width, height, fresh, error)) refuse("render: " + error);
    // As the headless runner's frames: the window's view and blending, a
    // buffer cleared to black, the scene without the overlay. Mesa's
    // software renderer rounds some colours of the first picture read back
    // from a new context or buffer differently (by one level) from every
    // later one; that one is drawn and read twice, so that a picture never
    // depends on what was drawn before it.
    const World& w = impl_->world;
    std::vector<unsigned char> rgba(static_cast<std::size_t>(width) * height * 4);
    for (int pass = fresh ? 2 : 1; pass > 0; --pass) {
        glClearColor(0, 0, 0, 1);
        draw::setupView(width, height, w.grid.half_cell());
        draw::setupBlending();
        glClear(GL_COLOR_BUFFER_BIT);
        if (impl_->picture.n == w.grid.n && w.steps > 0)
            draw::scene(impl_->picture);
        else
            draw::scene(w);
        offscreen::readPixels(width, height, rgba.data());
    }
    offscreen::release();
    // OpenGL reads the bottom row first.
    for (int y = 0; y < height; ++y) {
        const unsigned char* from = rgba.data() + static_cast<std::size_t>(height - 1 - y) * width * 4;
        unsigned char* to = rgb + static_cast<std::size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            to[3 * x] = from[4 * x];
            to[3 * x + 1] = from[4 * x + 1];
            to[3 * x + 2] = from[4 * x + 2];
        }
    }
#else
    (void)rgb;
    (void)width;
    (void)height;
    refuse("render: this build has no picture support (it needs the window's OpenGL drawing and EGL)");
#endif
}

std::vector<std::string> built_in_scenes() { return scene::built_in_names(); }

}  // namespace brisel
