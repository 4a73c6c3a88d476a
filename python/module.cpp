// The Python module brisel: brisel::Simulation as brisel.World. Arrays are
// copies, so they stay valid whatever the world does afterwards; a step
// runs without the interpreter's lock, so other Python threads go on.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "brisel/brisel.h"

namespace py = pybind11;

namespace {

// A simulation with a lock of its own: a step runs without the
// interpreter's lock, so two Python threads could otherwise reach the same
// world at once.
class World {
public:
    explicit World(const brisel::Settings& settings) : sim_(settings) {}
    // Takes over a simulation that already exists, which is how a loaded state becomes a world.
    // The mutex and the atomic make a World impossible to copy or move, so the simulation is moved
    // in and the World itself is handed around by pointer.
    explicit World(brisel::Simulation&& sim) : sim_(std::move(sim)) {}

    // Hold lets the interpreter's lock go only while it waits for the world. The save itself runs
    // with both locks held, so other Python threads pause until the file is written.
    void saveState(const std::string& path) {
        Hold hold(lock_);
        sim_.save_state(path);
    }

    void exportFrame(const std::string& dir, const std::string& format) {
        Hold hold(lock_);
        sim_.export_frame(dir, format);
    }

    // All n steps run under one taking of the world's lock, so another thread sees the world
    // before the first step or after the last, not in between. The sign is checked first, so a
    // negative count is refused at once instead of after waiting for a running step.
    void step(int n) {
        if (n < 0) throw brisel::Error("step: the number of steps is negative (" + std::to_string(n) + ")");
        // The interpreter's lock must go before the world's lock is awaited. A thread waiting for
        // the world while keeping the interpreter would deadlock with the stepping thread, which
        // needs the interpreter back to return. On leaving, by return or by exception, the locals
        // are destroyed in reverse: the world is freed first, then the interpreter's lock is
        // retaken, so pybind11 has it when it translates an exception.
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> hold(lock_);
        // Set only once the world is held. A second step() still waiting here leaves the flag
        // alone, so the flag describes the step that is running, and its end cannot wipe out a
        // waiter's mark.
        stepping_ = true;
        try {
            sim_.step(n);
        } catch (...) {
            // Without this reset a step that throws would leave the world reported as stepping
            // until a later step finished.
            stepping_ = false;
            throw;
        }
        stepping_ = false;
    }

    // Takes no lock, so it answers while a step runs. The flag is cleared just before the world is
    // freed, so false does not promise that the next call will not wait.
    bool stepping() const { return stepping_; }

    // Waits for a step() under way on another thread: a push made during step(100) lands after all
    // 100 steps and acts on the first step of the next call.
    void push(float x, float y, float dx, float dy) {
        Hold hold(lock_);
        sim_.push(x, y, dx, dy);
    }

    py::dict particles() {
        brisel::Particles p;
        {
            // The lock covers only the copy into p. The arrays are built from that private copy
            // afterwards, so another thread can already use the world.
            Hold hold(lock_);
            sim_.particles(p);
        }
        // There is one mass per particle, so this is the particle count; positions and velocities
        // hold twice as many values. With 3 particles the 6 position floats become a 3 x 2 array
        // whose row 1 is values 2 and 3.
        const py::ssize_t n = static_cast<py::ssize_t>(p.masses.size());
        py::dict out;
        out["positions"] = copied(p.positions, {n, py::ssize_t(2)});
        out["velocities"] = copied(p.velocities, {n, py::ssize_t(2)});
        out["masses"] = copied(p.masses, {n});
        out["generations"] = copied(p.generations, {n});
        out["kinds"] = copied(p.kinds, {n});
        return out;
    }

    py::array field(const std::string& name) {
        // Must be held until grid() has copied the values: the view reads the simulation's own
        // memory and is valid only until the next step.
        Hold hold(lock_);
        // The flags are handled apart from the table below because they are signed chars from
        // flags(), not a float grid chosen by a Field.
        if (name == "A") return grid(sim_.flags());
        static const std::pair<const char*, brisel::Field> fields[] = {{"p", brisel::Field::pressure},
                                                                       {"L", brisel::Field::liquid},
                                                                       {"SL", brisel::Field::surface},
                                                                       {"u", brisel::Field::u},
                                                                       {"v", brisel::Field::v}};
        for (const auto& [known, field] : fields)
            if (name == known) return grid(sim_.field(field));
        throw brisel::Error("field: '" + name + "' is not one of p, L, SL, A, u, v");
    }

    py::dict stats() {
        brisel::Stats s;
        {
            Hold hold(lock_);
            s = sim_.stats();
        }
        // The columns of brisel-headless's CSV, in its order.
        py::dict out;
        out["step"] = s.step;
        out["particles"] = s.particles;
        out["liquid"] = s.liquid;
        out["seeded"] = s.seeded;
        out["wall"] = s.wall;
        out["mass"] = s.mass;
        out["fluid_cells"] = s.fluid_cells;
        out["area"] = s.area;
        out["max_speed"] = s.max_speed;
        out["cg_iterations"] = s.cg_iterations;
        out["step_ms"] = s.step_ms;
        out["regions"] = s.regions;
        out["area_ratio"] = s.area_ratio;
        out["nonfinite"] = s.nonfinite;
        out["substeps"] = s.substeps;
        out["front"] = s.front;
        out["depth"] = s.depth;
        out["mass_in"] = s.mass_in;
        out["mass_out"] = s.mass_out;
        return out;
    }

    py::array_t<unsigned char> render(int width, int height) {
        constexpr int largest = 8192;
        if (width < 1 || width > largest || height < 1 || height > largest)
            throw brisel::Error("render: the picture size " + std::to_string(width) + " x " +
                                std::to_string(height) + " is not within 1 to " + std::to_string(largest) +
                                " on each side");
        // Height comes first, so the array's row-major layout matches the rows of width * 3 bytes
        // that the library writes. The size check has to precede this allocation; at the limit it
        // takes 8192 * 8192 * 3 = 201326592 bytes.
        py::array_t<unsigned char> rgb({py::ssize_t(height), py::ssize_t(width), py::ssize_t(3)});
        unsigned char* pixels = rgb.mutable_data();
        Hold hold(lock_);
        // The size is checked above: what is left is a build without
        // pictures or a machine without an off-screen context.
        try {
            sim_.render(pixels, width, height);
        } catch (const brisel::Error& e) {
            // brisel::Error is registered as a ValueError. Rethrown as a plain runtime_error, it
            // reaches Python as RuntimeError, which sets a missing capability apart from a bad
            // argument.
            throw std::runtime_error(e.what());
        }
        return rgb;
    }

    long long steps() {
        Hold hold(lock_);
        return sim_.steps();
    }
    // Derived from the step count, so it needs the lock as steps() does: 100 steps of 0.006 s give
    // 0.6.
    double time() {
        Hold hold(lock_);
        return sim_.time();
    }
    int gridSize() {
        Hold hold(lock_);
        return sim_.grid();
    }
    // Serves as __len__, so Python also uses it for truth tests: a world without particles counts
    // as false.
    std::size_t count() {
        Hold hold(lock_);
        return sim_.particle_count();
    }

private:
    // The world's lock, taken with the interpreter's lock: while a step of
    // another thread holds the world, the interpreter's lock is let go, so
    // that the other Python threads go on meanwhile.
    class Hold {
    public:
        // The caller must have the interpreter's lock. The try comes first so that a free world
        // costs no release and retake of it. After a wait, the world is taken before the
        // interpreter's lock is retaken at the end of the block; this cannot deadlock, since no
        // method here blocks on the world while keeping the interpreter.
        explicit Hold(std::mutex& lock) : lock_(lock) {
            if (!lock_.try_lock()) {
                py::gil_scoped_release unlocked;
                lock_.lock();
            }
        }
        ~Hold() { lock_.unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::mutex& lock_;
    };

    // Copies a flat vector into a new row-major array. The product of the shape must equal
    // values.size(), because the byte count comes from the vector and is not checked against the
    // array.
    template <class T>
    static py::array_t<T> copied(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
        py::array_t<T> out(shape);
        // An empty vector may give a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
        return out;
    }

    // Copies a view into an array of the same shape; the caller holds the world's lock. copy_to
    // puts (i, j) at i * ny + j, which is NumPy's default order, so Python reads it as [i, j]. For
    // grid 40, u is 41 x 40 and (2, 3) sits at 83; v is 40 x 41 and (2, 3) sits at 85.
    template <class T>
    static py::array grid(const brisel::GridView<T>& view) {
        using Out = std::conditional_t<std::is_same_v<T, signed char>, std::int8_t, T>;
        py::array_t<Out> out({py::ssize_t(view.nx()), py::ssize_t(view.ny())});
        view.copy_to(reinterpret_cast<T*>(out.mutable_data()));
        return std::move(out);
    }

    std::mutex lock_;
    // Written only under lock_ but read without it, hence atomic.
    std::atomic<bool> stepping_{false};
    brisel::Simulation sim_;
};

// Only carries the arguments over; the checks happen when the Simulation is constructed. An unset
// switch stays unset, so the scene's default can still apply.
brisel::Settings settingsOf(const std::string& scene, int grid, std::optional<bool> splitting,
                            std::optional<bool> correction, std::optional<bool> jittered,
                            std::optional<bool> stuck_reposition, const std::string& surface,
                            std::optional<std::string> pressure, int threads) {
    brisel::Settings s;
    s.scene = scene;
    s.grid = grid;
    s.splitting = splitting;
    s.correction = correction;
    s.jittered = jittered;
    s.stuck_reposition = stuck_reposition;
    s.surface = surface;
    // This field is a plain string with no unset state of its own, so None has to be turned into a
    // value here.
    s.pressure = pressure.value_or("");
    s.threads = threads;
    return s;
}

}  // namespace

// Runs when the module is first imported. The name has to match the extension file's, or Python
// finds no entry point in it.
PYBIND11_MODULE(_brisel, m) {
    m.doc() = "brisel: a two-dimensional FLIP liquid simulation that keeps thin sheets from tearing";
    // Bad settings and arguments: a ValueError with the programs' message.
    py::register_exception<brisel::Error>(m, "Error", PyExc_ValueError);

    py::class_<World>(m, "World", "One simulation: a tank of liquid with everything it keeps between steps.")
        .def(py::init([](const std::string& scene, int grid, std::optional<bool> splitting,
                         std::optional<bool> correction, std::optional<bool> jittered,
                         std::optional<bool> stuck_reposition, const std::string& surface,
                         std::optional<std::string> pressure, int threads) {
                 // pybind11 takes ownership of the pointer and deletes the World with its Python
                 // object. If the constructor throws, no object is made and the error goes to
                 // Python.
                 return new World(settingsOf(scene, grid, splitting, correction, jittered, stuck_reposition,
                                             surface, pressure, threads));
             }),
             py::arg("scene") = "dam-break", py::arg("grid") = 40, py::arg("splitting") = py::none(),
             py::arg("correction") = py::none(), py::arg("jittered") = py::none(),
             py::arg("stuck_reposition") = py::none(), py::arg("surface") = "classic",
             py::arg("pressure") = py::none(), py::arg("threads") = 0,
             "Sets the scene up, as brisel-headless does with the same options (None: the scene's or the "
             "program's default). Raises ValueError with the program's message for a bad one.")
        .def("step", &World::step, py::arg("n") = 1,
             "Takes n steps of 0.006 s; other Python threads run meanwhile.")
        .def("push", &World::push, py::arg("x"), py::arg("y"), py::arg("dx"), py::arg("dy"),
             "Pushes the liquid as a mouse drag from (x, y) by (dx, dy) does, in domain units; acts on the next "
             "step (brisel-headless --drag STEP,X,Y,DX,DY before step STEP).")
        .def("export", &World::exportFrame, py::arg("dir"), py::arg("format") = "vtk",
             "Exports the step as brisel-headless --export does: 'vtk' (with a ParaView collection), 'ply' or "
             "'csv', into dir (made if missing).")
        .def("save_state", &World::saveState, py::arg("path"),
             "Saves the world between steps (the format of brisel-headless --save-state).")
        .def_static(
            "load_state",
            [](const std::string& path) {
                brisel::Simulation sim = brisel::Simulation::load_state(path);
                return new World(std::move(sim));
            },
            py::arg("path"), py::return_value_policy::take_ownership,
            "A world that goes on from a saved state (save_state, or brisel-headless --save-state) as the one "
            "that saved it would have.")
        .def("particles", &World::particles,
             "Copies of every particle's values, in joining order: a dict of positions and velocities "
             "(N x 2 float32), masses (N float64), generations (N int32) and kinds (N int8: 1 liquid, -1 wall).")
        .def("field", &World::field, py::arg("name"),
             "A copy of a grid, indexed [i, j] with i along x: p, L, SL (n x n float32), A (n x n int8: 0 air, "
             "1 liquid, -1 wall), u (x-faces, (n + 1) x n float32), v (y-faces, n x (n + 1) float32).")
        .def("stats", &World::stats, "The columns of brisel-headless's CSV row for the last step, as a dict.")
        .def("render", &World::render, py::arg("width") = 500, py::arg("height") = 500,
             "The picture of the last step as brisel-headless --frames saves it: height x width x 3 uint8 RGB, "
             "top row first. RuntimeError when the build has no picture support.")
        .def_property_readonly("stepping", &World::stepping,
                               "Whether a step() of this world is under way, on any thread; read without waiting.")
        .def_property_readonly("steps", &World::steps, "Steps taken since the scene was set up.")
        .def_property_readonly("time", &World::time, "Simulated seconds since the scene was set up.")
        .def_property_readonly("grid", &World::gridSize, "Cells per side.")
        .def("__len__", &World::count, "The number of particles, liquid and wall.");

    m.def("scenes", &brisel::built_in_scenes, "The built-in scenes' names, in alphabetical order.");
    // Tells only how the library was built. Where it is true, render() can still raise
    // RuntimeError if the machine gives no off-screen context.
    m.def("can_render", &brisel::Simulation::can_render, "Whether this build can render pictures.");
}
