#include "io/state.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "bins/sorter.h"
#include "sim/constants.h"
#include "sim/scene_file.h"
#include "sim/world.h"
#include "surface/mass_surface.h"

namespace brisel::io {

namespace {

// The first eight bytes of every state file. The high first byte and the
// line endings catch a file that went through a text-mode copy, as PNG's
// signature does.
constexpr unsigned char magic[8] = {0x89, 'B', 'R', 'S', 'T', '\r', '\n', 0x1a};
// Magic, version (u32) and payload length (u64); the CRC-32 (u32) follows
// the payload.
constexpr std::size_t header_bytes = 8 + 4 + 8;
constexpr std::size_t crc_bytes = 4;

// Bounds of what a state may hold, far above anything a run makes (a
// 256-cell dam break has about 170,000 particles), so that a damaged count
// is refused before anything is allocated for it.
constexpr std::uint32_t max_particles = 1u << 22;
constexpr std::uint32_t max_text = 4096;
constexpr std::uint32_t max_regions = 4096;
constexpr std::uint32_t max_keyframes = 4096;
constexpr std::uint64_t max_file_bytes = std::uint64_t{1} << 30;

// Every float of a particle record: position to normal, density to mass,
// scratch and FLIP velocity, the last finite state, the shape, the SPH
// fields.
constexpr int record_floats = 8 + 5 + 6 + 4 + 11 + 7;
// The fewest bytes a record takes without its shares: the floats, type,
// remove, gen, serial, bin (or, for a drained original, the key that
// version 1 lacked) and share count.
constexpr std::size_t record_bytes = record_floats * 4 + 3 + 8 + 4 + 4;

// ---- writing ------------------------------------------------------------

class Writer {
public:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u32(std::uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    void u64(std::uint64_t v) {
        for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    // Floats and doubles by their bit patterns, so every value comes back
    // to the bit.
    void f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u32(bits);
    }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void floats(const float* v, int count) {
        for (int k = 0; k < count; ++k) f32(v[k]);
    }
    void text(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes_.insert(bytes_.end(), s.begin(), s.end());
    }
    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// An optional switch of a scene: 0 unset, 1 off, 2 on.
std::uint8_t optionalSwitch(const std::optional<bool>& s) { return !s ? 0 : (*s ? 2 : 1); }

void writeRegion(Writer& out, const scene::Region& r) {
    out.u8(r.shape == scene::Shape::box ? 0 : 1);
    for (const double x :
         {r.min[0], r.min[1], r.max[0], r.max[1], r.centre[0], r.centre[1], r.radius, r.velocity[0], r.velocity[1]})
        out.f64(x);
}

void writeRegions(Writer& out, const std::vector<scene::Region>& regions) {
    out.u32(static_cast<std::uint32_t>(regions.size()));
    for (const scene::Region& r : regions) writeRegion(out, r);
}

// An optional setting of a scene's physics: u8 1 and its numbers when it
// is set, else u8 0.
void writeOptional(Writer& out, bool given, std::initializer_list<double> values) {
    out.u8(given ? 1 : 0);
    if (given)
        for (const double v : values) out.f64(v);
}

// The scene's sources, drains and obstacles, as a scene file gives them.
void writeMovers(Writer& out, const scene::Description& d) {
    out.u32(static_cast<std::uint32_t>(d.sources.size()));
    for (const scene::Source& s : d.sources) {
        writeRegion(out, s.region);
        out.f64(s.start);
        out.f64(s.stop);
    }
    writeRegions(out, d.drains);
    out.u32(static_cast<std::uint32_t>(d.obstacles.size()));
    for (const scene::Obstacle& o : d.obstacles) {
        writeRegion(out, o.region);
        for (const double x : {o.start[0], o.start[1], o.velocity[0], o.velocity[1]}) out.f64(x);
        out.u32(static_cast<std::uint32_t>(o.path.size()));
        for (const scene::Keyframe& f : o.path) {
            out.f64(f.t);
            out.f64(f.x);
            out.f64(f.y);
        }
    }
}

// Rows 0 … rows - 1 of an array made by alloc2D, each of rows + 1 values
// (the spare one too, so that nothing a pass may read is left out).
template <class T, class Put>
void writeArray(T** rows, int count, Put&& put) {
    for (int i = 0; i < count; ++i)
        for (int j = 0; j <= count; ++j) put(rows[i][j]);
}

// ---- reading ------------------------------------------------------------

class Reader {
public:
    Reader(const unsigned char* at, const unsigned char* end) : at_(at), end_(end) {}

    // The part of the state being read, for the message of a state that
    // ends inside it.
    void part(const char* name) { part_ = name; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

    std::uint8_t u8() { return *take(1); }
    std::uint32_t u32() {
        const unsigned char* b = take(4);
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= std::uint32_t{b[k]} << (8 * k);
        return v;
    }
    std::uint64_t u64() {
        const unsigned char* b = take(8);
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= std::uint64_t{b[k]} << (8 * k);
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    float f32() {
        const std::uint32_t bits = u32();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    double f64() {
        const std::uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // `count` floats, every one finite.
    void floats(float* v, int count, const std::string& what) {
        for (int k = 0; k < count; ++k) {
            v[k] = f32();
            if (!std::isfinite(v[k])) refuse(what + " is not a finite number");
        }
    }
    std::string text(const char* what) {
        const std::uint32_t size = u32();
        if (size > max_text) refuse(std::string(what) + " longer than " + std::to_string(max_text) + " bytes");
        const unsigned char* b = take(size);
        return std::string(reinterpret_cast<const char*>(b), size);
    }
    // A count of items of at least `least_bytes` each, at most `most`:
    // refused before anything is made for it when the rest of the state
    // cannot hold that many.
    std::uint32_t count(const char* what, std::uint32_t most, std::size_t least_bytes) {
        const std::uint32_t n = u32();
        if (n > most) refuse(std::string(what) + ": " + std::to_string(n) + ", more than " + std::to_string(most));
        if (least_bytes > 0 && n > left() / least_bytes) truncated();
        return n;
    }

    [[noreturn]] void refuse(const std::string& what) const { throw StateError(std::string(part_) + ": " + what); }
    [[noreturn]] void truncated() const { throw StateError(std::string("ends inside ") + part_); }

private:
    const unsigned char* take(std::size_t size) {
        if (size > left()) truncated();
        const unsigned char* b = at_;
        at_ += size;
        return b;
    }

    const unsigned char* at_;
    const unsigned char* end_;
    const char* part_ = "the state";
};

// A world's state as read, every part checked, before anything of the
// world it goes into is touched.
struct Saved {
    int n = 0;
    long long steps = 0;
    std::uint64_t last_serial = 0;
    float max_dens = 0.0f;
    int cg_iterations = 0;
    int correction = 0, splitting = 0, stuck_reposition = 0, jittered = 0, subcell = 0;
    PressureSolver pressure_solver = PressureSolver::ic0;
    mass_surface::Kind surface = mass_surface::Kind::classic;
    // The substeps (version 2 on; a version-1 state takes the grid's
    // defaults, which were the only settings then).
    bool has_substeps = false;
    double cfl = 0.0;
    int volume_correction = 0, substeps = 1;
    // The step's physics, the last step's caught values and the sources'
    // and drains' mass counts (version 3 on; older states held the default
    // physics only, no sources, drains or obstacles, and so counts of 0).
    bool has_physics = false;
    double gravity[2] = {0.0, 0.0};
    double step = 0.0, flip = 0.0, surface_tension = 0.0, viscosity = 0.0;
    int nonfinite = 0;
    double mass_in = 0.0, mass_out = 0.0;
    Random::State random{};
    // The keyed draws' pass counter and every particle's key (version 2 on;
    // a version-1 state's particles take their mixed serials, and the
    // counter starts at 0).
    std::uint64_t random_pass = 0;
    scene::Description scene;
    // The records without their shares, which follow as (mass, origin
    // index) from share_start[k] to share_start[k + 1]: the listed
    // particles first, then the drained originals, each with the mass it
    // is still owed.
    std::vector<_particle> records;
    std::uint32_t listed = 0;
    std::vector<float> outstanding;
    std::vector<std::uint32_t> share_start;
    std::vector<std::pair<float, std::uint32_t>> shares;
    std::vector<std::uint32_t> bins;
    std::vector<char> A;
    std::vector<float> cells[4];  // d, p, L, SL
    std::vector<float> faces[4];  // u[0], u[1], u_save[0], u_save[1]
    std::vector<World::ObstacleState> obstacles;
    std::vector<char> fixed_walls;
    std::vector<int> obstacle_cells;
    std::vector<mass_surface::_drop> drops;
};

int flag(Reader& in, const char* what) {
    const std::uint8_t v = in.u8();
    if (v > 1) in.refuse(std::string(what) + " must be 0 or 1, not " + std::to_string(v));
    return v;
}

std::optional<bool> readOptionalSwitch(Reader& in, const char* what) {
    const std::uint8_t v = in.u8();
    if (v > 2) in.refuse(std::string(what) + " must be 0, 1 or 2, not " + std::to_string(v));
    if (v == 0) return std::nullopt;
    return v == 2;
}

// Bytes of a region: its shape and nine numbers.
constexpr std::size_t region_bytes = 1 + 9 * 8;

scene::Region readRegion(Reader& in, const std::string& what) {
    scene::Region r;
    const std::uint8_t shape = in.u8();
    if (shape > 1) in.refuse(what + ": unknown shape " + std::to_string(shape));
    r.shape = shape == 0 ? scene::Shape::box : scene::Shape::disc;
    for (double* x : {&r.min[0], &r.min[1], &r.max[0], &r.max[1], &r.centre[0], &r.centre[1], &r.radius,
                      &r.velocity[0], &r.velocity[1]})
        *x = in.f64();
    return r;
}

std::vector<scene::Region> readRegions(Reader& in, const char* what) {
    const std::uint32_t count = in.count(what, max_regions, region_bytes);
    std::vector<scene::Region> regions;
    regions.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) regions.push_back(readRegion(in, what));
    return regions;
}

// An optional setting of the scene's physics: `count` numbers after a u8
// of 1, or nothing after a 0. The numbers are checked with the scene.
bool readOptional(Reader& in, const char* what, double* values, int count) {
    if (flag(in, what) == 0) return false;
    for (int k = 0; k < count; ++k) values[k] = in.f64();
    return true;
}

void readMovers(Reader& in, scene::Description& d) {
    const std::uint32_t sources = in.count("sources", max_regions, region_bytes + 16);
    d.sources.resize(sources);
    for (scene::Source& s : d.sources) {
        s.region = readRegion(in, "a source");
        s.start = in.f64();
        s.stop = in.f64();
    }
    d.drains = readRegions(in, "drains");
    const std::uint32_t obstacles = in.count("obstacles", max_regions, region_bytes + 36);
    d.obstacles.resize(obstacles);
    for (scene::Obstacle& o : d.obstacles) {
        o.region = readRegion(in, "an obstacle");
        for (double* x : {&o.start[0], &o.start[1], &o.velocity[0], &o.velocity[1]}) *x = in.f64();
        const std::uint32_t keys = in.count("an obstacle's keyframes", max_keyframes, 24);
        o.path.resize(keys);
        for (scene::Keyframe& f : o.path) {
            f.t = in.f64();
            f.x = in.f64();
            f.y = in.f64();
        }
    }
}

// One particle record and its shares, appended to s.records and s.shares.
// A listed particle's bin, between its key and its shares, goes where
// `bin` points; a drained original (null) has none.
void readRecord(Reader& in, Saved& s, std::uint32_t version, const std::string& which, std::uint32_t* bin) {
    s.records.emplace_back();
    _particle& q = s.records.back();
    in.floats(q.pos, 2, which + " position");
    in.floats(q.vel, 2, which + " velocity");
    in.floats(q.force, 2, which + " force");
    in.floats(q.normal, 2, which + " normal");
    q.type = static_cast<signed char>(in.u8());
    if (q.type != FLUID && q.type != WALL)
        in.refuse(which + ": type " + std::to_string(q.type) + " is neither liquid nor wall");
    q.remove = static_cast<char>(flag(in, (which + " remove mark").c_str()));
    q.gen = static_cast<signed char>(in.u8());
    if (q.gen < 0) in.refuse(which + ": generation " + std::to_string(q.gen) + " below 0");
    in.floats(&q.dens, 1, which + " density");
    in.floats(q.avg_pos, 2, which + " smoothed position");
    in.floats(&q.curvature, 1, which + " curvature");
    in.floats(&q.mass, 1, which + " mass");
    in.floats(q.tmp, 4, which + " scratch");
    in.floats(q.flip_vel, 2, which + " FLIP velocity");
    in.floats(q.held_pos, 2, which + " last finite position");
    in.floats(q.held_vel, 2, which + " last finite velocity");
    in.floats(&q.obb.axis[0][0], 4, which + " shape axes");
    in.floats(q.obb.lo, 2, which + " shape extent");
    in.floats(q.obb.hi, 2, which + " shape extent");
    in.floats(q.obb.scale, 2, which + " shape spread");
    in.floats(&q.obb.ratio, 1, which + " shape ratio");
    in.floats(&q.sph_rest_dens, 1, which + " SPH rest density");
    in.floats(&q.sph_dens, 1, which + " SPH density");
    in.floats(&q.sph_press, 1, which + " SPH pressure");
    in.floats(q.sph_press_force, 2, which + " SPH pressure force");
    in.floats(q.sph_visc_force, 2, which + " SPH viscous force");
    q.serial = in.u64();
    if (q.serial == 0 || q.serial > s.last_serial)
        in.refuse(which + ": serial " + std::to_string(q.serial) + " outside 1 to the last serial " +
                  std::to_string(s.last_serial));
    // Version 2 on keeps the key.
    q.key = version >= 2 ? in.u64() : brisel::mixKey(q.serial);
    if (bin != nullptr) {
        *bin = in.u32();
        const std::uint32_t cells = static_cast<std::uint32_t>(s.n) * static_cast<std::uint32_t>(s.n);
        if (*bin >= cells) in.refuse(which + ": bin " + std::to_string(*bin) + " outside the grid");
    }
    const std::uint32_t shares = in.count((which + " shares").c_str(), max_particles, 8);
    for (std::uint32_t m = 0; m < shares; ++m) {
        const float mass = in.f32();
        if (!std::isfinite(mass)) in.refuse(which + ": a share's mass is not a finite number");
        s.shares.emplace_back(mass, in.u32());
    }
    s.share_start.push_back(static_cast<std::uint32_t>(s.shares.size()));
}

// The listed particles, then (version 3 on) the drained originals.
void readParticles(Reader& in, Saved& s, std::uint32_t version) {
    in.part("the particles");
    s.listed = in.count("particles", max_particles, record_bytes);
    s.records.reserve(s.listed);
    s.share_start.assign(1, 0);
    s.bins.resize(s.listed);
    for (std::uint32_t k = 0; k < s.listed; ++k) readRecord(in, s, version, "particle " + std::to_string(k), &s.bins[k]);
    if (version >= 3) {
        in.part("the drained originals");
        // A drained original's record is a particle's without the bin,
        // and the mass it is still owed.
        const std::uint32_t drained = in.count("drained originals", max_particles, record_bytes);
        for (std::uint32_t k = 0; k < drained; ++k) {
            const std::string which = "drained original " + std::to_string(k);
            readRecord(in, s, version, which, nullptr);
            float owed;
            in.floats(&owed, 1, which + " outstanding mass");
            s.outstanding.push_back(owed);
        }
        // A drained original is a liquid scene particle out of the tank,
        // whose one share is what has come home to it of what it is owed.
        for (std::uint32_t k = 0; k < drained; ++k) {
            const std::uint32_t at = s.listed + k;
            const _particle& q = s.records[at];
            const std::string which = "drained original " + std::to_string(k);
            if (q.type != FLUID || q.gen != 0) in.refuse(which + " is not a liquid scene particle");
            if (!(s.outstanding[k] > 0.0f && s.outstanding[k] <= 1.0f))
                in.refuse(which + ": the mass it is owed is not above 0 and at most 1");
            if (s.share_start[at + 1] - s.share_start[at] != 1 || s.shares[s.share_start[at]].second != at)
                in.refuse(which + " does not hold its own share alone");
            const float home = s.shares[s.share_start[at]].first;
            if (!(home >= 0.0f && home <= s.outstanding[k]))
                in.refuse(which + ": more of its mass has come home than it is owed");
        }
    }
    in.part("the particles");
    // Shares come from generation-0 particles only, listed or drained;
    // the listed ones stay in the world until it is set up anew.
    const std::size_t records = s.records.size();
    for (std::size_t m = 0; m < s.shares.size(); ++m) {
        const std::uint32_t origin = s.shares[m].second;
        if (origin >= records) in.refuse("a share's origin " + std::to_string(origin) + " is no particle");
        if (s.records[origin].gen != 0)
            in.refuse("a share names particle " + std::to_string(origin) + ", which is not a scene particle");
    }
    // Serials number the particles in the order they joined: no two alike.
    std::vector<std::uint64_t> serials(records);
    for (std::size_t k = 0; k < records; ++k) serials[k] = s.records[k].serial;
    std::sort(serials.begin(), serials.end());
    if (std::adjacent_find(serials.begin(), serials.end()) != serials.end())
        in.refuse("two particles have the same serial");
}

template <class T, class Get>
void readArray(std::vector<T>& out, int rows, Get&& get) {
    out.resize(static_cast<std::size_t>(rows) * (rows + 1));
    for (T& v : out) v = get();
}

// The obstacles as they stand, the scene's own wall cells and the cell
// each obstacle covers (version 3 on).
void readObstacles(Reader& in, Saved& s) {
    in.part("the obstacles");
    const std::uint32_t count = in.count("obstacles", max_regions, region_bytes + 4 + 6 * 8 + 1 + 6 * 8);
    const int described = static_cast<int>(s.scene.obstacles.size());
    s.obstacles.resize(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        World::ObstacleState& o = s.obstacles[k];
        const std::string which = "obstacle " + std::to_string(k);
        o.shape = readRegion(in, which);
        const scene::Region& r = o.shape;
        for (const double x : {r.min[0], r.min[1], r.max[0], r.max[1], r.centre[0], r.centre[1], r.radius,
                               r.velocity[0], r.velocity[1]})
            if (!std::isfinite(x)) in.refuse(which + ": its shape holds a number that is not finite");
        const bool sized = r.shape == scene::Shape::disc
                               ? r.radius > 0.0 && r.radius <= 0.5
                               : r.max[0] > r.min[0] && r.max[1] > r.min[1] && r.max[0] - r.min[0] <= 1.0 &&
                                     r.max[1] - r.min[1] <= 1.0;
        if (!sized) in.refuse(which + ": its shape is empty or larger than the tank");
        o.path = in.i32();
        if (o.path < -1 || o.path >= described)
            in.refuse(which + ": path " + std::to_string(o.path) + " is none of the scene's " +
                      std::to_string(described) + " obstacles");
        for (double* x : {&o.pos[0], &o.pos[1], &o.next[0], &o.next[1], &o.vel[0], &o.vel[1]}) *x = in.f64();
        o.held = flag(in, (which + " held").c_str()) != 0;
        for (double* x : {&o.from[0], &o.from[1], &o.to[0], &o.to[1], &o.target[0], &o.target[1]}) *x = in.f64();
        for (const double x : {o.pos[0], o.pos[1], o.next[0], o.next[1], o.vel[0], o.vel[1], o.from[0], o.from[1],
                               o.to[0], o.to[1], o.target[0], o.target[1]})
            if (!std::isfinite(x)) in.refuse(which + ": a place or velocity is not a finite number");
    }
    // Either list is empty (a world set up before they existed, or without
    // obstacles) or has a value for every cell; the obstacles need both.
    const std::uint32_t cells = static_cast<std::uint32_t>(s.n) * static_cast<std::uint32_t>(s.n);
    const std::uint32_t walls = in.count("the scene's wall cells", cells, 1);
    if (walls != 0 && walls != cells) in.refuse("the scene's wall cells are not one a cell");
    s.fixed_walls.resize(walls);
    for (char& wall : s.fixed_walls) wall = static_cast<char>(flag(in, "a scene wall cell"));
    const std::uint32_t covered = in.count("the covered cells", cells, 4);
    if (covered != 0 && covered != cells) in.refuse("the covered cells are not one a cell");
    if (count > 0 && (walls == 0 || covered == 0)) in.refuse("obstacles without the cells they cover");
    s.obstacle_cells.resize(covered);
    for (int& owner : s.obstacle_cells) {
        owner = in.i32();
        if (owner < -1 || owner >= static_cast<int>(count))
            in.refuse("a cell covered by obstacle " + std::to_string(owner) + ", which is none");
    }
}

Saved decodePayload(Reader& in, std::uint32_t version) {
    Saved s;
    in.part("the world");
    s.n = in.i32();
    if (s.n < min_cells || s.n > max_cells)
        in.refuse("grid of " + std::to_string(s.n) + " cells per side; allowed are " + std::to_string(min_cells) +
                  " to " + std::to_string(max_cells));
    s.steps = in.i64();
    // The programs count steps in int.
    if (s.steps < 0 || s.steps > std::numeric_limits<int>::max())
        in.refuse("step count " + std::to_string(s.steps) + " outside 0 to 2147483647");
    s.last_serial = in.u64();
    s.max_dens = in.f32();
    if (!(std::isfinite(s.max_dens) && s.max_dens > 0.0f)) in.refuse("max_dens is not a finite number above 0");
    s.cg_iterations = in.i32();
    if (s.cg_iterations < 0) in.refuse("negative iteration count");
    s.correction = flag(in, "correction");
    s.splitting = flag(in, "splitting");
    s.stuck_reposition = flag(in, "stuck_reposition");
    s.jittered = flag(in, "jittered");
    s.subcell = flag(in, "subcell");
    s.pressure_solver = flag(in, "pressure solver") == 0 ? PressureSolver::ic0 : PressureSolver::multigrid;
    s.surface = flag(in, "surface") == 0 ? mass_surface::Kind::classic : mass_surface::Kind::mass;
    if (version >= 2) {
        s.has_substeps = true;
        s.cfl = in.f64();
        if (!(std::isfinite(s.cfl) && s.cfl >= 0.0)) in.refuse("the substep limit is not a finite number of 0 or more");
        s.volume_correction = flag(in, "volume_correction");
        s.substeps = in.i32();
        if (s.substeps < 1 || s.substeps > max_substeps)
            in.refuse("substeps " + std::to_string(s.substeps) + " outside 1 to " + std::to_string(max_substeps));
    }
    if (version >= 3) {
        s.has_physics = true;
        for (double* x : {&s.gravity[0], &s.gravity[1], &s.step, &s.flip, &s.surface_tension, &s.viscosity})
            *x = in.f64();
        if (!(std::isfinite(s.gravity[0]) && std::isfinite(s.gravity[1]) &&
              std::hypot(s.gravity[0], s.gravity[1]) <= scene::max_gravity))
            in.refuse("gravity is not finite or larger than " + std::to_string(static_cast<int>(scene::max_gravity)));
        if (!(s.step > 0.0 && s.step <= scene::max_step)) in.refuse("the step's time is not above 0 and at most 0.1");
        if (!(s.flip >= 0.0 && s.flip <= 1.0)) in.refuse("the FLIP share is not within 0 to 1");
        if (!(std::isfinite(s.surface_tension) && s.surface_tension >= 0.0))
            in.refuse("the surface tension is not a finite number of 0 or more");
        if (!(std::isfinite(s.viscosity) && s.viscosity >= 0.0))
            in.refuse("the viscosity is not a finite number of 0 or more");
        s.nonfinite = in.i32();
        if (s.nonfinite < 0) in.refuse("a negative count of non-finite values");
        s.mass_in = in.f64();
        s.mass_out = in.f64();
        if (!(std::isfinite(s.mass_in) && s.mass_in >= 0.0 && std::isfinite(s.mass_out) && s.mass_out >= 0.0))
            in.refuse("the mass in or out is not a finite number of 0 or more");
    }

    in.part("the random stream");
    for (std::uint32_t& word : s.random.ring) word = in.u32();
    s.random.at = in.i32();
    if (s.random.at < Random::ring_size || s.random.at >= 2 * Random::ring_size)
        in.refuse("position " + std::to_string(s.random.at) + " outside 34 to 67");
    if (version >= 2) s.random_pass = in.u64();

    in.part("the scene");
    s.scene.name = in.text("name");
    s.scene.description = in.text("description");
    s.scene.origin = in.text("origin");
    s.scene.liquid = readRegions(in, "liquid regions");
    s.scene.walls = readRegions(in, "wall regions");
    s.scene.switches.splitting = readOptionalSwitch(in, "scene switch splitting");
    s.scene.switches.correction = readOptionalSwitch(in, "scene switch correction");
    s.scene.switches.jittered = readOptionalSwitch(in, "scene switch jittered");
    s.scene.switches.stuck_reposition = readOptionalSwitch(in, "scene switch stuck_reposition");
    if (version >= 2) {
        if (flag(in, "scene physics cfl given") != 0) {
            const double cfl = in.f64();
            if (!(std::isfinite(cfl) && cfl > 0.0)) in.refuse("the scene's cfl is not a finite number above 0");
            s.scene.physics.cfl = cfl;
        }
        s.scene.physics.volume_correction = readOptionalSwitch(in, "scene physics volume_correction");
    }
    if (version >= 3) {
        scene::Physics& physics = s.scene.physics;
        double v[2];
        if (readOptional(in, "scene physics gravity given", v, 2)) physics.gravity = std::array<double, 2>{v[0], v[1]};
        if (readOptional(in, "scene physics step given", v, 1)) physics.step = v[0];
        if (readOptional(in, "scene physics flip given", v, 1)) physics.flip = v[0];
        if (readOptional(in, "scene physics surface_tension given", v, 1)) physics.surface_tension = v[0];
        if (readOptional(in, "scene physics viscosity given", v, 1)) physics.viscosity = v[0];
        readMovers(in, s.scene);
    }
    try {
        scene::check(s.scene, s.n);
    } catch (const scene::Error& e) {
        in.refuse(e.text());
    }

    readParticles(in, s, version);

    in.part("the grids");
    readArray(s.A, s.n, [&] {
        const signed char v = static_cast<signed char>(in.u8());
        if (v != AIR && v != FLUID && v != WALL) in.refuse("cell flag " + std::to_string(v) + " unknown");
        return static_cast<char>(v);
    });
    const auto finite = [&] {
        const float v = in.f32();
        if (!std::isfinite(v)) in.refuse("a value is not a finite number");
        return v;
    };
    for (std::vector<float>& grid : s.cells) readArray(grid, s.n, finite);
    for (std::vector<float>& grid : s.faces) readArray(grid, s.n + 1, finite);

    if (version >= 3) readObstacles(in, s);

    in.part("the mass surface");
    const std::uint32_t drops = in.count("drops", max_particles, 12);
    s.drops.resize(drops);
    for (mass_surface::_drop& d : s.drops) {
        float v[3];
        in.floats(v, 3, "a drop");
        d = {v[0], v[1], v[2]};
    }
    if (in.left() != 0) throw StateError(std::to_string(in.left()) + " bytes after the end of the state");
    return s;
}

template <class T>
void fillArray(T** rows, int count, const std::vector<T>& from) {
    std::size_t at = 0;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j <= count; ++j) rows[i][j] = from[at++];
}

void apply(Saved& s, World& w) {
    // A world made anew for the grid: fresh grids, bins and scratch, no
    // particles.
    w.resize(s.n);
    w.steps = s.steps;
    w.restoreLastSerial(s.last_serial);
    w.max_dens = s.max_dens;
    w.cg_iterations = s.cg_iterations;
    w.correction = s.correction;
    w.splitting = s.splitting;
    w.stuck_reposition = s.stuck_reposition;
    w.jittered = s.jittered;
    w.subcell = s.subcell;
    w.pressure_solver = s.pressure_solver;
    w.surface = s.surface;
    if (s.has_substeps) {
        w.cfl = s.cfl;
        w.volume_correction = s.volume_correction;
        w.substeps = s.substeps;
    }
    // An older state had the default physics (and no sources or drains,
    // whose counts are 0).
    if (!s.has_physics) {
        s.gravity[0] = 0.0;
        s.gravity[1] = -brisel::gravity;
        s.step = 0.006;
        s.flip = brisel::flip_share;
        s.surface_tension = s.viscosity = 0.0;
    }
    w.gravity[0] = s.gravity[0];
    w.gravity[1] = s.gravity[1];
    w.step = s.step;
    w.flip = s.flip;
    w.surface_tension = s.surface_tension;
    w.viscosity = s.viscosity;
    w.nonfinite = s.nonfinite;
    w.mass_in = s.mass_in;
    w.mass_out = s.mass_out;
    w.random.restore(s.random);
    w.random_pass = s.random_pass;
    w.scene = std::move(s.scene);

    // Every record, listed and drained, before the shares that point at
    // them.
    std::vector<_particle*> made;
    made.reserve(s.records.size());
    for (const _particle& saved : s.records) {
        _particle* q = w.pool.create();
        *q = saved;
        made.push_back(q);
    }
    for (std::size_t k = 0; k < made.size(); ++k)
        for (std::uint32_t m = s.share_start[k]; m < s.share_start[k + 1]; ++m)
            made[k]->mass_list.push_back({s.shares[m].first, made[s.shares[m].second]});
    w.particles.assign(made.begin(), made.begin() + s.listed);
    for (std::size_t k = s.listed; k < made.size(); ++k) w.drained.push_back({made[k], s.outstanding[k - s.listed]});
    w.sort->restore(w.particles, s.bins);

    w.obstacles = std::move(s.obstacles);
    w.obstacle_cells = std::move(s.obstacle_cells);
    w.fixed_walls = std::move(s.fixed_walls);
    // A drag held when the state was saved ends with the program that made
    // it; the obstacle it held stays held, on its way to where it was taken.
    w.grabbed = -1;

    fillArray(w.A, s.n, s.A);
    float** cells[4] = {w.d, w.p, w.L, w.SL};
    for (int k = 0; k < 4; ++k) fillArray(cells[k], s.n, s.cells[k]);
    float** faces[4] = {w.u[0], w.u[1], w.u_save[0], w.u_save[1]};
    for (int k = 0; k < 4; ++k) fillArray(faces[k], s.n + 1, s.faces[k]);
    // A state without the scene's wall cells (older ones, which had no
    // obstacles) takes the wall cells of the flags: without obstacles they
    // are all the scene's, and a drag may make an obstacle that needs them.
    if (w.fixed_walls.empty()) {
        const int n = s.n;
        w.fixed_walls.assign(static_cast<std::size_t>(n) * n, 0);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) w.fixed_walls[static_cast<std::size_t>(i) * n + j] = w.A[i][j] == WALL;
    }

    // The surface drawn is rebuilt from the drops it was last built from,
    // so the picture and the figures are those of the saved step.
    w.mass_surface = mass_surface::Surface();
    if (!s.drops.empty()) mass_surface::build(w.mass_surface, s.drops, s.n);
}

std::string systemError() { return errno != 0 ? std::string(": ") + std::strerror(errno) : std::string(); }

}  // namespace

std::uint32_t crc32(const unsigned char* data, std::size_t size, std::uint32_t crc) {
    static const auto table = [] {
        struct Table {
            std::uint32_t entry[256];
        } t{};
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t c = b;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.entry[b] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t k = 0; k < size; ++k) crc = table.entry[(crc ^ data[k]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::vector<unsigned char> encodeState(const World& w) {
    const int n = w.grid.n;
    // Each particle's place in the list, and after the list each drained
    // original's place among them: shares name their origins by it, and the
    // bins are written as each particle's bin.
    const std::size_t listed = w.particles.size();
    std::unordered_map<const _particle*, std::uint32_t> index;
    index.reserve(listed + w.drained.size());
    for (std::size_t k = 0; k < listed; ++k) index.emplace(w.particles[k], static_cast<std::uint32_t>(k));
    for (std::size_t k = 0; k < w.drained.size(); ++k)
        index.emplace(w.drained[k].record, static_cast<std::uint32_t>(listed + k));
    if (index.size() != listed + w.drained.size()) throw StateError("a particle is listed twice");
    if (listed > max_particles || w.drained.size() > max_particles) throw StateError("more particles than a state holds");

    // The bins list each particle once, in list order within a bin (see
    // sorter), so a particle's bin is all that is needed to make them again.
    const std::uint32_t unbinned = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> bin_of(w.particles.size(), unbinned);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            std::uint32_t before = 0;
            bool first = true;
            for (const _particle* q : w.sort->cells[i][j]) {
                const auto at = index.find(q);
                if (at == index.end() || at->second >= listed || bin_of[at->second] != unbinned ||
                    (!first && at->second <= before))
                    throw StateError("the bins do not hold every particle once, in list order");
                bin_of[at->second] = static_cast<std::uint32_t>(i * n + j);
                before = at->second;
                first = false;
            }
        }
    for (const std::uint32_t bin : bin_of)
        if (bin == unbinned) throw StateError("the bins do not hold every particle once, in list order");

    Writer out;
    for (const unsigned char b : magic) out.u8(b);
    out.u32(state_version);
    out.u64(0);  // the payload's length, set below

    out.i32(n);
    out.i64(w.steps);
    out.u64(w.lastSerial());
    out.f32(w.max_dens);
    out.i32(w.cg_iterations);
    for (const int f : {w.correction, w.splitting, w.stuck_reposition, w.jittered, w.subcell}) out.u8(f != 0 ? 1 : 0);
    out.u8(w.pressure_solver == PressureSolver::ic0 ? 0 : 1);
    out.u8(w.surface == mass_surface::Kind::classic ? 0 : 1);
    out.f64(w.cfl);
    out.u8(w.volume_correction != 0 ? 1 : 0);
    out.i32(w.substeps);
    for (const double x : {w.gravity[0], w.gravity[1], w.step, w.flip, w.surface_tension, w.viscosity}) out.f64(x);
    out.i32(w.nonfinite);
    out.f64(w.mass_in);
    out.f64(w.mass_out);

    const Random::State random = w.random.state();
    for (const std::uint32_t word : random.ring) out.u32(word);
    out.i32(random.at);
    out.u64(w.random_pass);

    out.text(w.scene.name);
    out.text(w.scene.description);
    out.text(w.scene.origin);
    writeRegions(out, w.scene.liquid);
    writeRegions(out, w.scene.walls);
    for (const std::optional<bool>* s : {&w.scene.switches.splitting, &w.scene.switches.correction,
                                         &w.scene.switches.jittered, &w.scene.switches.stuck_reposition})
        out.u8(optionalSwitch(*s));
    out.u8(w.scene.physics.cfl ? 1 : 0);
    if (w.scene.physics.cfl) out.f64(*w.scene.physics.cfl);
    out.u8(optionalSwitch(w.scene.physics.volume_correction));
    const scene::Physics& physics = w.scene.physics;
    writeOptional(out, physics.gravity.has_value(),
                  {physics.gravity ? (*physics.gravity)[0] : 0.0, physics.gravity ? (*physics.gravity)[1] : 0.0});
    writeOptional(out, physics.step.has_value(), {physics.step.value_or(0.0)});
    writeOptional(out, physics.flip.has_value(), {physics.flip.value_or(0.0)});
    writeOptional(out, physics.surface_tension.has_value(), {physics.surface_tension.value_or(0.0)});
    writeOptional(out, physics.viscosity.has_value(), {physics.viscosity.value_or(0.0)});
    writeMovers(out, w.scene);

    // A particle's record; `bin` is null for a drained original, which no
    // bin holds.
    const auto record = [&](const _particle& q, const std::uint32_t* bin) {
        out.floats(q.pos, 2);
        out.floats(q.vel, 2);
        out.floats(q.force, 2);
        out.floats(q.normal, 2);
        out.u8(static_cast<std::uint8_t>(q.type));
        out.u8(static_cast<std::uint8_t>(q.remove));
        out.u8(static_cast<std::uint8_t>(q.gen));
        out.f32(q.dens);
        out.floats(q.avg_pos, 2);
        out.f32(q.curvature);
        out.f32(q.mass);
        out.floats(q.tmp, 4);
        out.floats(q.flip_vel, 2);
        out.floats(q.held_pos, 2);
        out.floats(q.held_vel, 2);
        out.floats(&q.obb.axis[0][0], 4);
        out.floats(q.obb.lo, 2);
        out.floats(q.obb.hi, 2);
        out.floats(q.obb.scale, 2);
        out.f32(q.obb.ratio);
        out.f32(q.sph_rest_dens);
        out.f32(q.sph_dens);
        out.f32(q.sph_press);
        out.floats(q.sph_press_force, 2);
        out.floats(q.sph_visc_force, 2);
        out.u64(q.serial);
        out.u64(q.key);
        if (bin != nullptr) out.u32(*bin);
        out.u32(static_cast<std::uint32_t>(q.mass_list.size()));
        for (const _mass& share : q.mass_list) {
            const auto origin = index.find(share.origin);
            if (origin == index.end()) throw StateError("a share names a particle that is not in the world");
            out.f32(share.m);
            out.u32(origin->second);
        }
    };
    out.u32(static_cast<std::uint32_t>(listed));
    for (std::size_t k = 0; k < listed; ++k) record(*w.particles[k], &bin_of[k]);
    out.u32(static_cast<std::uint32_t>(w.drained.size()));
    for (const World::DrainedOriginal& d : w.drained) {
        record(*d.record, nullptr);
        out.f32(d.outstanding);
    }

    writeArray(w.A, n, [&](char v) { out.u8(static_cast<std::uint8_t>(v)); });
    for (float** grid : {w.d, w.p, w.L, w.SL}) writeArray(grid, n, [&](float v) { out.f32(v); });
    for (float** grid : {w.u[0], w.u[1], w.u_save[0], w.u_save[1]})
        writeArray(grid, n + 1, [&](float v) { out.f32(v); });

    out.u32(static_cast<std::uint32_t>(w.obstacles.size()));
    for (const World::ObstacleState& o : w.obstacles) {
        writeRegion(out, o.shape);
        out.i32(o.path);
        for (const double x : {o.pos[0], o.pos[1], o.next[0], o.next[1], o.vel[0], o.vel[1]}) out.f64(x);
        out.u8(o.held ? 1 : 0);
        for (const double x : {o.from[0], o.from[1], o.to[0], o.to[1], o.target[0], o.target[1]}) out.f64(x);
    }
    const std::size_t cells = static_cast<std::size_t>(n) * n;
    if ((!w.fixed_walls.empty() && w.fixed_walls.size() != cells) ||
        (!w.obstacle_cells.empty() && w.obstacle_cells.size() != cells))
        throw StateError("the obstacles' cell lists do not fit the grid");
    out.u32(static_cast<std::uint32_t>(w.fixed_walls.size()));
    for (const char wall : w.fixed_walls) out.u8(wall != 0 ? 1 : 0);
    out.u32(static_cast<std::uint32_t>(w.obstacle_cells.size()));
    for (const int owner : w.obstacle_cells) out.i32(owner);

    // The drops the drawn mass surface was built from, when it is the one
    // drawn and was built on this grid.
    const bool drops = w.surface == mass_surface::Kind::mass && w.mass_surface.n == n;
    out.u32(drops ? static_cast<std::uint32_t>(w.mass_surface.liquid.size()) : 0);
    if (drops)
        for (const mass_surface::_drop& d : w.mass_surface.liquid) {
            out.f32(d.x);
            out.f32(d.y);
            out.f32(d.m);
        }

    std::vector<unsigned char>& bytes = out.bytes();
    const std::uint64_t payload = bytes.size() - header_bytes;
    for (int k = 0; k < 8; ++k) bytes[12 + k] = static_cast<unsigned char>(payload >> (8 * k));
    const std::uint32_t crc = crc32(bytes.data(), bytes.size());
    out.u32(crc);
    return std::move(out.bytes());
}

void decodeState(const std::vector<unsigned char>& bytes, World& world) {
    const std::size_t size = bytes.size();
    if (size == 0) throw StateError("empty, not a brisel state");
    const std::size_t seen = std::min(size, sizeof magic);
    if (std::memcmp(bytes.data(), magic, seen) != 0) throw StateError("not a brisel state (wrong magic number)");
    if (size < header_bytes) throw StateError("ends inside the header");
    Reader header(bytes.data() + sizeof magic, bytes.data() + header_bytes);
    const std::uint32_t version = header.u32();
    if (version == 0) throw StateError("version 0 is no state version");
    if (version > state_version)
        throw StateError("state version " + std::to_string(version) + " is newer than this program reads (up to " +
                         std::to_string(state_version) + ")");
    const std::uint64_t payload = header.u64();
    const std::uint64_t whole = header_bytes + crc_bytes;
    if (payload > max_file_bytes || size < whole || size - whole < payload)
        throw StateError(
            "truncated: " + std::to_string(size) + " bytes, where the header announces " +
            (payload > max_file_bytes ? std::string("more than any state holds") : std::to_string(whole + payload)));
    if (size - whole > payload)
        throw StateError(std::to_string(size - whole - payload) + " bytes after the end of the state");
    const std::size_t end = header_bytes + static_cast<std::size_t>(payload);
    std::uint32_t stored = 0;
    for (int k = 0; k < 4; ++k) stored |= std::uint32_t{bytes[end + k]} << (8 * k);
    if (crc32(bytes.data(), end) != stored) throw StateError("damaged: the checksum does not match its contents");
    Reader in(bytes.data() + header_bytes, bytes.data() + end);
    Saved saved = decodePayload(in, version);
    apply(saved, world);
}

void saveState(const World& world, const std::string& path) {
    const std::vector<unsigned char> bytes = encodeState(world);
    const std::string partial = path + ".partial";
    errno = 0;
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (f == nullptr) throw StateError("cannot write " + partial + systemError());
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
    const std::string why = systemError();
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (!written || !closed) {
        std::filesystem::remove(partial, ec);
        throw StateError("cannot write " + partial + why);
    }
    std::filesystem::rename(partial, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw StateError("cannot rename " + partial + " to " + path + ": " + ec.message());
    }
}

void loadState(const std::string& path, World& world) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw StateError("no such file");
    if (std::filesystem::is_directory(status)) throw StateError("is a folder, not a state file");
    if (!std::filesystem::is_regular_file(status))
        throw StateError("not a regular file (a FIFO, a device or a socket), not a state file");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) throw StateError("cannot read: " + ec.message());
    if (size > max_file_bytes + header_bytes + crc_bytes) throw StateError("larger than any state (1 GiB)");
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw StateError("cannot open" + systemError());
    std::vector<unsigned char> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        throw StateError("too large to read into memory");
    }
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    // A file that grew since its size was taken is read to its size only;
    // the CRC then decides.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw StateError("cannot read");
    bytes.resize(got);
    decodeState(bytes, world);
}

void checkSaveTarget(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw StateError("is a folder");
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (!std::filesystem::is_directory(folder, ec)) throw StateError("no such folder: " + folder.string());
#ifndef _WIN32
    if (access(folder.c_str(), W_OK) != 0) throw StateError("the folder " + folder.string() + " is not writable");
#endif
}

std::string numberedName(const std::string& path, long long step, int digits) {
    const std::filesystem::path p(path);
    std::string number = std::to_string(step);
    if (static_cast<int>(number.size()) < digits) number.insert(0, digits - number.size(), '0');
    // Only the file's own name changes; the folder part stays as given, with
    // its own separators (a path joined anew takes the platform's).
    const std::string file = p.filename().string();
    return path.substr(0, path.size() - file.size()) + p.stem().string() + "_" + number + p.extension().string();
}

}  // namespace brisel::io
