// Reading, checking and laying out scene descriptions.
#include "sim/scene_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

namespace scene {

namespace {

using nlohmann::json;

// Longest name and description a scene may have: the name heads the
// overlay, the description is one line of --help.
constexpr std::size_t max_name = 32;
constexpr std::size_t max_description = 120;
// Scene files are small; anything bigger is not one.
constexpr long max_file_bytes = 1 << 20;

// The message keeps the bytes of the path and of the strings it quotes from
// the file (a key may hold an escaped newline or NUL); the programs escape
// them as they escape every argument they quote.
[[noreturn]] void fail(const std::string& origin, const std::string& what) { throw Error(origin + ": " + what); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

// The position nlohmann-json reports ("parse error at line 3, column 5:
// ...") without its "[json.exception.parse_error.101] " prefix. The text
// it quotes from the file may hold a broken UTF-8 sequence, so only ASCII
// is kept.
std::string withoutPrefix(const char* message) {
    std::string text = message;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    for (char& c : text)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return text;
}

// Refuses a key that appears twice in one object: the library would keep
// the last silently, and a hand-written file that names "liquid" twice
// means something else than what would run.
json parseStrictly(const std::string& text, const std::string& origin) {
    std::vector<std::set<std::string>> open;  // the keys seen, per open object
    auto check = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open.emplace_back();
        if (event == json::parse_event_t::object_end) open.pop_back();
        if (event == json::parse_event_t::key && !open.empty()) {
            const std::string key = parsed.get<std::string>();
            if (!open.back().insert(key).second) fail(origin, "key " + quoted(key) + " appears twice in one object");
        }
        return true;
    };
    try {
        return json::parse(text, check);
    } catch (const json::exception& e) {
        // Syntax errors come with their line and column; a number too large
        // for a double only with its text.
        fail(origin, "malformed JSON: " + withoutPrefix(e.what()));
    }
}

const char* typeName(const json& v) {
    if (v.is_boolean()) return "true or false";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "a list";
    if (v.is_object()) return "an object";
    return "null";
}

std::string numberText(double x) {
    std::ostringstream s;
    s << x;
    return s.str();
}

std::string pointText(const double p[2]) { return "(" + numberText(p[0]) + ", " + numberText(p[1]) + ")"; }

// Every velocity of a scene, read from a file or made otherwise, passes
// here (`what` names it): its speed must be at most max_speed. A faster
// start throws the liquid across cells the step never looks at, into the
// walls, and a huge one (1e36) overflows the float velocities into
// infinities and then NaN.
void checkSpeed(const std::string& origin, const std::string& what, const double v[2]) {
    const double speed = std::hypot(v[0], v[1]);
    if (!(speed <= max_speed))
        fail(origin, what + " " + pointText(v) + " is too fast: speed " + numberText(speed) + ", at most " +
                         numberText(max_speed) + " (a push's limit, " + numberText(brisel::push_cells_per_step) +
                         " cells a step at grid " + std::to_string(default_grid) + ")");
}

// Reads the fields of one JSON object, each checked where it is read;
// `path` names the object in messages ("liquid[2]").
class Reader {
public:
    Reader(const std::string& origin, const std::string& path, const json& object)
        : origin_(origin), path_(path), object_(object) {
        if (!object.is_object())
            fail(origin_, (path_.empty() ? "the scene" : path_) + " must be an object, not " + typeName(object));
    }

    // Every key must be one of `allowed`.
    void onlyKeys(const std::vector<std::string>& allowed) const {
        for (const auto& item : object_.items())
            if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end())
                fail(origin_, where() + "unknown key " + quoted(item.key()) + " (expected " +
                                  joined(allowed, ", ") + ")");
    }

    bool has(const char* key) const { return object_.contains(key); }
    const json& at(const char* key) const { return object_.at(key); }

    std::string text(const char* key) const {
        const json& v = need(key);
        if (!v.is_string()) wrongType(key, "a string", v);
        return v.get<std::string>();
    }
    bool flag(const char* key) const {
        const json& v = need(key);
        if (!v.is_boolean()) wrongType(key, "true or false", v);
        return v.get<bool>();
    }
    double number(const char* key) const { return finite(key, need(key)); }
    void pair(const char* key, double out[2]) const {
        const json& v = need(key);
        if (!v.is_array() || v.size() != 2) wrongType(key, "a list of two numbers", v);
        for (int k = 0; k < 2; ++k) out[k] = finite(key, v[k]);
    }
    // A velocity: a pair no faster than a scene may start (checkSpeed).
    void velocity(const char* key, double out[2]) const {
        pair(key, out);
        checkSpeed(origin_, name(key), out);
    }

    std::string name(const char* key) const { return prefix() + key; }
    [[noreturn]] void refuse(const std::string& what) const { fail(origin_, where() + what); }

private:
    const json& need(const char* key) const {
        if (!object_.contains(key)) refuse("missing key " + quoted(key));
        return object_.at(key);
    }
    double finite(const char* key, const json& v) const {
        if (!v.is_number()) wrongType(key, v.is_array() ? "a list of two numbers" : "a number", v);
        const double x = v.get<double>();
        if (!std::isfinite(x)) fail(origin_, name(key) + " is not a finite number");
        return x;
    }
    [[noreturn]] void wrongType(const char* key, const char* wanted, const json& v) const {
        fail(origin_, name(key) + " must be " + wanted + ", not " + typeName(v));
    }
    std::string prefix() const { return path_.empty() ? "" : path_ + "."; }
    std::string where() const { return path_.empty() ? "" : path_ + ": "; }

    const std::string& origin_;
    std::string path_;
    const json& object_;
};

bool inUnitInterval(double x) { return x >= 0.0 && x <= 1.0; }

// Where a region of "liquid" or "walls" may lie (see readRegion); `path`
// names it in the message. A number that is not a number fails every
// comparison here, so it is refused too.
void checkPlace(const std::string& origin, const std::string& path, const Region& out, bool liquid) {
    const auto refuse = [&](const std::string& what) { fail(origin, path + ": " + what); };
    if (out.shape == Shape::box) {
        for (int k = 0; k < 2; ++k) {
            if (!(out.min[k] < out.max[k]))
                refuse("box min " + pointText(out.min) + " must lie below and left of max " + pointText(out.max));
            if (!inUnitInterval(out.min[k]) || !inUnitInterval(out.max[k]))
                refuse("box " + pointText(out.min) + " to " + pointText(out.max) + " reaches outside the unit square");
        }
        return;
    }
    if (!(out.radius > 0.0)) refuse("radius must be above 0");
    if (!inUnitInterval(out.centre[0]) || !inUnitInterval(out.centre[1]))
        refuse("disc centre " + pointText(out.centre) + " lies outside the unit square");
    if (liquid) {
        for (int k = 0; k < 2; ++k)
            if (!inUnitInterval(out.centre[k] - out.radius) || !inUnitInterval(out.centre[k] + out.radius))
                refuse("disc of radius " + numberText(out.radius) + " around " + pointText(out.centre) +
                       " reaches outside the unit square");
    } else if (out.radius > 1.0) {
        refuse("radius must be at most 1");
    }
}

// What a region of the file is; each kind has its own extra keys.
enum class Kind { liquid, wall, source, drain, obstacle };

// One region of "liquid", "walls", "sources", "drains" or "obstacles".
// Boxes lie in the unit square; so do discs, except wall discs, which only
// need their centre there (the quarter disc of the dam break is centred on
// a corner).
Region readShape(const Reader& r, const std::string& origin, const std::string& path, Kind kind,
                 std::vector<std::string> extra) {
    const std::string shape = r.text("shape");
    Region out;
    std::vector<std::string> keys = {"shape"};
    if (shape == "box") {
        out.shape = Shape::box;
        keys.insert(keys.end(), {"min", "max"});
    } else if (shape == "disc") {
        out.shape = Shape::disc;
        keys.insert(keys.end(), {"centre", "radius"});
    } else {
        r.refuse("unknown shape " + quoted(shape) + " (expected box or disc)");
    }
    keys.insert(keys.end(), extra.begin(), extra.end());
    r.onlyKeys(keys);
    if (out.shape == Shape::box) {
        r.pair("min", out.min);
        r.pair("max", out.max);
    } else {
        r.pair("centre", out.centre);
        out.radius = r.number("radius");
    }
    checkPlace(origin, path, out, kind != Kind::wall);
    if (kind != Kind::wall && r.has("velocity")) {
        r.pair("velocity", out.velocity);
        checkSpeed(origin, r.name("velocity"), out.velocity);
    }
    return out;
}

Region readRegion(const std::string& origin, const std::string& path, const json& v, bool liquid) {
    Reader r(origin, path, v);
    return readShape(r, origin, path, liquid ? Kind::liquid : Kind::wall,
                     liquid ? std::vector<std::string>{"velocity"} : std::vector<std::string>{});
}

std::vector<Region> readRegions(const std::string& origin, const char* key, const json& list, bool liquid) {
    if (!list.is_array()) fail(origin, std::string(key) + " must be a list of regions, not " + typeName(list));
    std::vector<Region> out;
    for (std::size_t k = 0; k < list.size(); ++k)
        out.push_back(readRegion(origin, std::string(key) + "[" + std::to_string(k) + "]", list[k], liquid));
    return out;
}

const json& listOf(const std::string& origin, const char* key, const json& list) {
    if (!list.is_array()) fail(origin, std::string(key) + " must be a list of regions, not " + typeName(list));
    return list;
}

std::vector<Source> readSources(const std::string& origin, const json& list) {
    std::vector<Source> out;
    for (std::size_t k = 0; k < listOf(origin, "sources", list).size(); ++k) {
        const std::string path = "sources[" + std::to_string(k) + "]";
        Reader r(origin, path, list[k]);
        Source s;
        s.region = readShape(r, origin, path, Kind::source, {"velocity", "start", "stop"});
        if (!r.has("velocity")) r.refuse("missing key \"velocity\"");
        if (r.has("start")) s.start = r.number("start");
        if (r.has("stop")) s.stop = r.number("stop");
        if (s.start < 0.0) r.refuse("start must be at least 0 (seconds)");
        if (!(s.stop > s.start)) r.refuse("stop must come after start");
        out.push_back(s);
    }
    return out;
}

std::vector<Region> readDrains(const std::string& origin, const json& list) {
    std::vector<Region> out;
    for (std::size_t k = 0; k < listOf(origin, "drains", list).size(); ++k) {
        const std::string path = "drains[" + std::to_string(k) + "]";
        Reader r(origin, path, list[k]);
        out.push_back(readShape(r, origin, path, Kind::drain, {}));
    }
    return out;
}

// The obstacle's shape with its centre at (x, y) lies in the unit square.
void checkObstacleAt(const std::string& origin, const std::string& what, const Region& shape, double x, double y) {
    double c[2];
    centreOf(shape, c);
    Region moved = shape;
    for (int k = 0; k < 2; ++k) {
        const double by = (k == 0 ? x : y) - c[k];
        moved.min[k] += by;
        moved.max[k] += by;
        moved.centre[k] += by;
    }
    checkPlace(origin, what, moved, true);
}

std::vector<Obstacle> readObstacles(const std::string& origin, const json& list) {
    std::vector<Obstacle> out;
    for (std::size_t k = 0; k < listOf(origin, "obstacles", list).size(); ++k) {
        const std::string path = "obstacles[" + std::to_string(k) + "]";
        Reader r(origin, path, list[k]);
        Obstacle o;
        o.region = readShape(r, origin, path, Kind::obstacle, {"path", "velocity", "start"});
        centreOf(o.region, o.start);
        if (r.has("path") && (r.has("velocity") || r.has("start")))
            r.refuse("give either \"path\" or \"velocity\" (with \"start\"), not both");
        if (r.has("velocity")) {
            o.velocity[0] = o.region.velocity[0];
            o.velocity[1] = o.region.velocity[1];
            o.region.velocity[0] = o.region.velocity[1] = 0.0;
        }
        if (r.has("start")) {
            r.pair("start", o.start);
            checkObstacleAt(origin, path + ".start", o.region, o.start[0], o.start[1]);
        }
        if (r.has("path")) {
            const json& keys = r.at("path");
            if (!keys.is_array() || keys.empty()) r.refuse("path must be a non-empty list of keyframes [t, x, y]");
            for (std::size_t f = 0; f < keys.size(); ++f) {
                const std::string at = path + ".path[" + std::to_string(f) + "]";
                const json& key = keys[f];
                if (!key.is_array() || key.size() != 3) fail(origin, at + " must be a list of three numbers [t, x, y]");
                double v[3];
                for (int c = 0; c < 3; ++c) {
                    if (!key[c].is_number() || !std::isfinite(key[c].get<double>()))
                        fail(origin, at + " must be a list of three finite numbers [t, x, y]");
                    v[c] = key[c].get<double>();
                }
                if (v[0] < 0.0) fail(origin, at + ": time must be at least 0");
                if (!o.path.empty() && !(v[0] > o.path.back().t))
                    fail(origin, at + ": keyframe times must increase (" + numberText(v[0]) + " after " +
                                     numberText(o.path.back().t) + ")");
                checkObstacleAt(origin, at, o.region, v[1], v[2]);
                if (!o.path.empty()) {
                    const Keyframe& b = o.path.back();
                    const double speed[2] = {(v[1] - b.x) / (v[0] - b.t), (v[2] - b.y) / (v[0] - b.t)};
                    checkSpeed(origin, at, speed);
                }
                o.path.push_back({v[0], v[1], v[2]});
            }
        }
        out.push_back(o);
    }
    return out;
}

bool printable(const std::string& s, bool spaces) {
    for (const char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || (!spaces && (c == ' ' || u >= 0x80))) return false;
    }
    return true;
}

void checkName(const Description& d) {
    if (d.name.empty() || d.name.size() > max_name || !printable(d.name, false))
        fail(d.origin, "name must be 1 to " + std::to_string(max_name) + " letters, digits or signs, without spaces");
}

void checkDescription(const Description& d) {
    if (d.description.size() > max_description || !printable(d.description, true))
        fail(d.origin, "description must be one line of at most " + std::to_string(max_description) + " characters");
}

// The name of a scene whose file gives none: the file's name, made one word.
std::string stemOf(const std::string& origin) {
    std::string stem = std::filesystem::path(origin).stem().string().substr(0, max_name);
    for (char& c : stem)
        if (!printable(std::string(1, c), false)) c = '-';
    return stem.empty() ? "scene" : stem;
}

// Every liquid region leaves particles on `grid`: one that holds no lattice
// point is smaller than the particle spacing there; one whose points all fall
// in wall cells would start inside the walls.
void checkLayout(const Description& d, int grid) {
    const Layout l = layout(d, grid);
    for (std::size_t k = 0; k < d.liquid.size(); ++k) {
        const std::string path = "liquid[" + std::to_string(k) + "]: ";
        if (l.region_points[k] == 0)
            fail(d.origin, path + "holds no particle at grid " + std::to_string(grid) +
                               " (smaller than the particle spacing of half a cell)");
        if (l.region_kept[k] == 0)
            fail(d.origin, path + "lies entirely inside walls at grid " + std::to_string(grid));
    }
}

#ifndef _WIN32
// Why a file of this mode is no scene file, or null for a regular file. A
// FIFO would hold the open (and then the read) until a writer came, a device
// could stream without end, a folder or a socket has no text to read.
const char* notAFile(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "is a folder, not a scene file";
    if (S_ISFIFO(mode)) return "is a FIFO (named pipe), not a scene file";
    if (S_ISSOCK(mode)) return "is a socket, not a scene file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a scene file";
    return "is not a regular file";
}

// Scene files are read from regular files only: the path is looked at
// before it is opened, and the file opened is looked at again (opened
// without waiting, so a FIFO put there in between cannot hold the open).
std::string readFile(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
    if (const char* why = notAFile(info.st_mode)) fail(path, why);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &info) != 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
    if (const char* why = notAFile(info.st_mode)) fail(path, why);
    std::string text;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(path, std::string("cannot read: ") + std::strerror(errno));
        if (got == 0) return text;
        text.append(block, static_cast<std::size_t>(got));
        if (static_cast<long>(text.size()) > max_file_bytes) fail(path, "larger than a scene file can be (1 MiB)");
    }
}
#else
// Windows has no FIFOs or devices among the paths a user names; folders
// are refused before the open.
std::string readFile(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) fail(path, "is a folder, not a scene file");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail(path, std::string("cannot open: ") + std::strerror(errno));
    std::string text;
    char block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0) {
        text.append(block, got);
        if (static_cast<long>(text.size()) > max_file_bytes) {
            std::fclose(f);
            fail(path, "larger than a scene file can be (1 MiB)");
        }
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) fail(path, "cannot read");
    return text;
}
#endif

bool isFilePath(const std::string& arg) {
    const bool separator = arg.find('/') != std::string::npos || arg.find('\\') != std::string::npos;
    const bool json_suffix = arg.size() >= 5 && arg.compare(arg.size() - 5, 5, ".json") == 0;
    return separator || json_suffix;
}

}  // namespace

Description parse(const std::string& text, const std::string& origin, int grid) {
    // The JSON reader would end the text at a NUL byte and ignore the rest.
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        fail(origin, "holds a NUL byte (byte " + std::to_string(nul + 1) + " of " + std::to_string(text.size()) +
                         "); a scene file is JSON text");
    const json root = parseStrictly(text, origin);
    Reader r(origin, "", root);
    r.onlyKeys({"name", "description", "liquid", "walls", "switches", "physics", "sources", "drains", "obstacles"});

    Description d;
    d.origin = origin;
    d.name = r.has("name") ? r.text("name") : stemOf(origin);
    checkName(d);
    if (r.has("description")) d.description = r.text("description");
    checkDescription(d);

    if (!r.has("liquid")) fail(origin, "no liquid: the key \"liquid\" is missing");
    d.liquid = readRegions(origin, "liquid", r.at("liquid"), true);
    if (d.liquid.empty()) fail(origin, "no liquid: the list \"liquid\" is empty");
    if (r.has("walls")) d.walls = readRegions(origin, "walls", r.at("walls"), false);

    if (r.has("switches")) {
        Reader s(origin, "switches", r.at("switches"));
        s.onlyKeys({"splitting", "correction", "jittered", "stuck_reposition"});
        if (s.has("splitting")) d.switches.splitting = s.flag("splitting");
        if (s.has("correction")) d.switches.correction = s.flag("correction");
        if (s.has("jittered")) d.switches.jittered = s.flag("jittered");
        if (s.has("stuck_reposition")) d.switches.stuck_reposition = s.flag("stuck_reposition");
    }
    if (r.has("physics")) {
        Reader s(origin, "physics", r.at("physics"));
        s.onlyKeys({"cfl", "volume_correction", "gravity", "step", "flip", "surface_tension", "viscosity"});
        if (s.has("cfl")) {
            const double cfl = s.number("cfl");
            if (!(cfl > 0.0)) s.refuse("cfl must be above 0 (the most cells a particle may cross in a substep)");
            d.physics.cfl = cfl;
        }
        if (s.has("volume_correction")) d.physics.volume_correction = s.flag("volume_correction");
        if (s.has("gravity")) {
            std::array<double, 2> g;
            s.pair("gravity", g.data());
            if (std::hypot(g[0], g[1]) > max_gravity)
                s.refuse("gravity must be at most " + numberText(max_gravity) + " in size");
            d.physics.gravity = g;
        }
        if (s.has("step")) {
            const double step = s.number("step");
            if (!(step > 0.0) || step > max_step)
                s.refuse("step must be above 0 and at most " + numberText(max_step) + " (seconds)");
            d.physics.step = step;
        }
        if (s.has("flip")) {
            const double flip = s.number("flip");
            if (!(flip >= 0.0 && flip <= 1.0)) s.refuse("flip must lie in [0, 1] (the FLIP share of the velocity update)");
            d.physics.flip = flip;
        }
        if (s.has("surface_tension")) {
            const double sigma = s.number("surface_tension");
            if (!(sigma >= 0.0)) s.refuse("surface_tension must be at least 0 (0: off)");
            d.physics.surface_tension = sigma;
        }
        if (s.has("viscosity")) {
            const double nu = s.number("viscosity");
            if (!(nu >= 0.0)) s.refuse("viscosity must be at least 0 (0: off)");
            d.physics.viscosity = nu;
        }
    }
    if (r.has("sources")) d.sources = readSources(origin, r.at("sources"));
    if (r.has("drains")) d.drains = readDrains(origin, r.at("drains"));
    if (r.has("obstacles")) d.obstacles = readObstacles(origin, r.at("obstacles"));
    checkLayout(d, grid);
    return d;
}

void centreOf(const Region& r, double out[2]) {
    for (int k = 0; k < 2; ++k) out[k] = r.shape == Shape::box ? 0.5 * (r.min[k] + r.max[k]) : r.centre[k];
}

bool contains(const Region& r, double cx, double cy, double x, double y) {
    if (r.shape == Shape::disc) return std::hypot(x - cx, y - cy) < r.radius;
    const double hx = 0.5 * (r.max[0] - r.min[0]), hy = 0.5 * (r.max[1] - r.min[1]);
    return std::fabs(x - cx) < hx && std::fabs(y - cy) < hy;
}

Description load(const std::string& path, int grid) { return parse(readFile(path), path, grid); }

namespace {

// The physics of a description made otherwise, by the bounds a file's
// "physics" is read with.
void checkPhysics(const Description& d) {
    const Physics& p = d.physics;
    const auto refuse = [&d](const std::string& what) { fail(d.origin, "physics: " + what); };
    if (p.cfl && !(std::isfinite(*p.cfl) && *p.cfl > 0.0))
        refuse("cfl must be above 0 (the most cells a particle may cross in a substep)");
    if (p.gravity && !(std::isfinite((*p.gravity)[0]) && std::isfinite((*p.gravity)[1]) &&
                       std::hypot((*p.gravity)[0], (*p.gravity)[1]) <= max_gravity))
        refuse("gravity must be at most " + numberText(max_gravity) + " in size");
    if (p.step && !(*p.step > 0.0 && *p.step <= max_step))
        refuse("step must be above 0 and at most " + numberText(max_step) + " (seconds)");
    if (p.flip && !(*p.flip >= 0.0 && *p.flip <= 1.0))
        refuse("flip must lie in [0, 1] (the FLIP share of the velocity update)");
    if (p.surface_tension && !(std::isfinite(*p.surface_tension) && *p.surface_tension >= 0.0))
        refuse("surface_tension must be at least 0 (0: off)");
    if (p.viscosity && !(std::isfinite(*p.viscosity) && *p.viscosity >= 0.0))
        refuse("viscosity must be at least 0 (0: off)");
}

// The sources, drains and obstacles of a description made otherwise, by
// the rules their entries in a file are read with; `finite` tells whether
// every number of a region is finite.
template <class Finite>
void checkMovers(const Description& d, Finite&& finite) {
    const auto place = [&](const std::string& path, const Region& r) {
        if (!finite(r)) fail(d.origin, path + ": holds a number that is not finite");
        checkPlace(d.origin, path, r, true);
    };
    for (std::size_t k = 0; k < d.sources.size(); ++k) {
        const std::string path = "sources[" + std::to_string(k) + "]";
        const Source& s = d.sources[k];
        place(path, s.region);
        checkSpeed(d.origin, path + ".velocity", s.region.velocity);
        if (!(std::isfinite(s.start) && s.start >= 0.0)) fail(d.origin, path + ": start must be at least 0 (seconds)");
        // stop may be infinite: the source never stops.
        if (!(s.stop > s.start)) fail(d.origin, path + ": stop must come after start");
    }
    for (std::size_t k = 0; k < d.drains.size(); ++k) {
        const std::string path = "drains[" + std::to_string(k) + "]";
        place(path, d.drains[k]);
        if (d.drains[k].velocity[0] != 0.0 || d.drains[k].velocity[1] != 0.0)
            fail(d.origin, path + ": a drain has no velocity");
    }
    for (std::size_t k = 0; k < d.obstacles.size(); ++k) {
        const std::string path = "obstacles[" + std::to_string(k) + "]";
        const Obstacle& o = d.obstacles[k];
        place(path, o.region);
        if (o.region.velocity[0] != 0.0 || o.region.velocity[1] != 0.0)
            fail(d.origin, path + ": the shape's own velocity must be 0 (an obstacle moves by its velocity or path)");
        if (!(std::isfinite(o.start[0]) && std::isfinite(o.start[1]) && std::isfinite(o.velocity[0]) &&
              std::isfinite(o.velocity[1])))
            fail(d.origin, path + ": holds a number that is not finite");
        checkObstacleAt(d.origin, path + ".start", o.region, o.start[0], o.start[1]);
        checkSpeed(d.origin, path + ".velocity", o.velocity);
        if (!o.path.empty() && (o.velocity[0] != 0.0 || o.velocity[1] != 0.0))
            fail(d.origin, path + ": give either \"path\" or \"velocity\" (with \"start\"), not both");
        for (std::size_t f = 0; f < o.path.size(); ++f) {
            const std::string at = path + ".path[" + std::to_string(f) + "]";
            const Keyframe& key = o.path[f];
            if (!(std::isfinite(key.t) && std::isfinite(key.x) && std::isfinite(key.y)))
                fail(d.origin, at + " must be a list of three finite numbers [t, x, y]");
            if (key.t < 0.0) fail(d.origin, at + ": time must be at least 0");
            checkObstacleAt(d.origin, at, o.region, key.x, key.y);
            if (f == 0) continue;
            const Keyframe& b = o.path[f - 1];
            if (!(key.t > b.t))
                fail(d.origin, at + ": keyframe times must increase (" + numberText(key.t) + " after " +
                                   numberText(b.t) + ")");
            const double speed[2] = {(key.x - b.x) / (key.t - b.t), (key.y - b.y) / (key.t - b.t)};
            checkSpeed(d.origin, at, speed);
        }
    }
}

}  // namespace

void check(const Description& d, int grid) {
    if (grid < min_grid || grid > max_grid)
        throw std::invalid_argument("grid of " + std::to_string(grid) + " cells is outside " +
                                    std::to_string(min_grid) + " to " + std::to_string(max_grid));
    checkName(d);
    checkDescription(d);
    if (d.liquid.empty()) fail(d.origin, "no liquid: the list \"liquid\" is empty");
    const auto finite = [](const Region& q) {
        const double numbers[] = {q.min[0], q.min[1], q.max[0], q.max[1], q.centre[0],
                                  q.centre[1], q.radius, q.velocity[0], q.velocity[1]};
        for (const double x : numbers)
            if (!std::isfinite(x)) return false;
        return true;
    };
    for (const bool liquid : {true, false}) {
        const std::vector<Region>& regions = liquid ? d.liquid : d.walls;
        const std::string key = liquid ? "liquid" : "walls";
        for (std::size_t k = 0; k < regions.size(); ++k) {
            const std::string path = key + "[" + std::to_string(k) + "]";
            if (!finite(regions[k])) fail(d.origin, path + ": holds a number that is not finite");
            if (!liquid && (regions[k].velocity[0] != 0.0 || regions[k].velocity[1] != 0.0))
                fail(d.origin, path + ": a wall has no velocity");
            if (liquid) checkSpeed(d.origin, path + ".velocity", regions[k].velocity);
            checkPlace(d.origin, path, regions[k], liquid);
        }
    }
    checkPhysics(d);
    checkMovers(d, finite);
    checkLayout(d, grid);
}

std::vector<std::string> built_in_names() {
    std::vector<std::string> names;
    for (const BuiltIn& b : built_in_files()) names.emplace_back(b.name);
    std::sort(names.begin(), names.end());
    return names;
}

Description find(const std::string& name_or_path, int grid) {
    if (isFilePath(name_or_path)) return load(name_or_path, grid);
    for (const BuiltIn& b : built_in_files())
        if (name_or_path == b.name) return parse(b.text, "scenes/" + name_or_path + ".json (built in)", grid);
    // Scenes of one's own, put beside the built-in files, are found by name too.
    for (const char* folder : {BRISEL_SOURCE_SCENES, BRISEL_INSTALLED_SCENES}) {
        const std::string path = std::string(folder) + "/" + name_or_path + ".json";
        std::error_code ec;
        if (!name_or_path.empty() && std::filesystem::is_regular_file(path, ec)) return load(path, grid);
    }
    throw Error(quoted(name_or_path) + ": no such scene (built in: " + joined(built_in_names(), ", ") +
                "; a file needs a path with / or a name ending in .json)");
}

namespace {

// Indices 0 ... count - 1 of points at first + step * k along one axis, in
// double. The coordinate grows with k (a product by a positive step and a
// sum both round monotonically), so the points a region holds along a line
// are consecutive indices.
struct Axis {
    double first;
    double step;
    int count;
    double at(int k) const { return first + step * k; }
    // An index near coordinate x, clamped to [0, count]; only a start for
    // the exact comparisons.
    int near(double x) const {
        const double k = std::floor((x - first) / step);
        return static_cast<int>(std::fmin(count, std::fmax(0.0, k)));
    }
};

// Indices [begin, end) of one line of points.
struct Run {
    int begin = 0;
    int end = 0;
};

// The points strictly between lo and hi, found with the very comparisons
// `lo < coordinate && coordinate < hi` a test of every point makes.
Run between(const Axis& axis, double lo, double hi) {
    Run r;
    r.begin = axis.near(lo);
    while (r.begin > 0 && axis.at(r.begin - 1) > lo) --r.begin;
    while (r.begin < axis.count && !(axis.at(r.begin) > lo)) ++r.begin;
    r.end = std::max(r.begin, axis.near(hi));
    while (r.end > r.begin && !(axis.at(r.end - 1) < hi)) --r.end;
    while (r.end < axis.count && axis.at(r.end) < hi) ++r.end;
    return r;
}

// The points of line x of `rows` inside the disc, hypot(x - cx, y - cy) < r.
// Candidates are those within the disc's chord and one spacing more (far
// more than any rounding of the chord); the ends are trimmed with the exact
// test. The points between two that pass lie at least a spacing closer to
// the centre line than one of them, so deeper inside than hypot's error (an
// ulp) could blur, and pass too.
Run chord(const Axis& rows, double x, const Region& disc) {
    const double dx = x - disc.centre[0];
    const double half = std::sqrt(std::fmax(0.0, disc.radius * disc.radius - dx * dx));
    const double margin = rows.step;
    Run r = between(rows, disc.centre[1] - half - margin, disc.centre[1] + half + margin);
    const auto inside = [&](int k) { return std::hypot(dx, rows.at(k) - disc.centre[1]) < disc.radius; };
    while (r.begin < r.end && !inside(r.begin)) ++r.begin;
    while (r.end > r.begin && !inside(r.end - 1)) --r.end;
    return r;
}

// The columns a region can reach: for a disc those within its radius and a
// spacing more, whose points `chord` then finds.
Run columnsOf(const Axis& columns, const Region& q, bool float_bounds) {
    if (q.shape == Shape::disc)
        return between(columns, q.centre[0] - q.radius - columns.step, q.centre[0] + q.radius + columns.step);
    if (float_bounds) return between(columns, static_cast<float>(q.min[0]), static_cast<float>(q.max[0]));
    return between(columns, q.min[0], q.max[0]);
}

// The points of column x that region q holds. A liquid box compares with its
// bounds rounded to float, a wall box with them as given.
Run rowsOf(const Axis& rows, double x, const Region& q, bool float_bounds) {
    if (q.shape == Shape::disc) return chord(rows, x, q);
    if (float_bounds) return between(rows, static_cast<float>(q.min[1]), static_cast<float>(q.max[1]));
    return between(rows, q.min[1], q.max[1]);
}

// Per line of points, the next point at or after k that no region has taken
// yet (k itself when free; `count` past the last). Each point is taken once,
// so covering the lines of many overlapping regions costs a step per line
// and per point, not per point of every region.
class Untaken {
public:
    Untaken(int lines, int count) : count_(count), next_(static_cast<std::size_t>(lines) * (count + 1)) {
        for (int line = 0; line < lines; ++line)
            for (int k = 0; k <= count; ++k) at(line, k) = k;
    }
    int first(int line, int k) {
        while (at(line, k) != k) {
            at(line, k) = at(line, at(line, k));  // halve the path
            k = at(line, k);
        }
        return k;
    }
    void take(int line, int k) { at(line, k) = k + 1; }

private:
    int& at(int line, int k) { return next_[static_cast<std::size_t>(line) * (count_ + 1) + k]; }
    int count_;
    std::vector<int> next_;
};

}  // namespace

// The rules that place particles, in the rounding today's dam break was
// built with, so that its description on 40 cells gives those particles bit
// for bit:
//  - the liquid lattice is x = 1/(4n) + a/(2n), a = 0 ... 2n - 1, in double
//    (0.00625 + 0.0125 a on 40 cells; both quotients are exact decimals
//    there and round like the literals);
//  - a liquid box holds the points strictly inside it, compared with its
//    bounds rounded to float (the block was bounded by 0.3f and 0.4f);
//    a liquid disc those with hypot(x - cx, y - cy) < r, in double;
//  - wall cell centres are 1/(2n) + i/n, in double; a wall box holds the
//    centres strictly inside it, a wall disc those with
//    hypot(x - cx, y - cy) < r in double (the quarter disc: hypot(x - 1, y)
//    < 0.3); the ring is the first and last cell of every row and column;
//  - a lattice point lies in cell (a / 2, b / 2), a quarter cell from its
//    edges, so neither float rounding nor the jitter of new particles (a
//    fifth of a cell at most) moves it into another cell: dropping liquid
//    in wall cells here drops what the scene set-up would drop.
// Each region visits only the columns it reaches, and in each only its own
// run of points, so the time grows with the regions and the grid's points,
// not with their product.
Layout layout(const Description& scene, int n) {
    if (n < min_grid || n > max_grid)
        throw std::invalid_argument("grid of " + std::to_string(n) + " cells is outside " +
                                    std::to_string(min_grid) + " to " + std::to_string(max_grid));
    const Axis cells{1.0 / (2 * n), 1.0 / n, n};

    // Wall cells, [i * n + j]: the ring, then every wall region's cells.
    std::vector<char> wall(static_cast<std::size_t>(n) * n, 0);
    const auto isWall = [&](int i, int j) -> char& { return wall[static_cast<std::size_t>(i) * n + j]; };
    Untaken free_cells(n, n);
    const auto markWall = [&](int i, int j) {
        isWall(i, j) = 1;
        free_cells.take(i, j);
    };
    for (int k = 0; k < n; ++k) {
        for (const auto& [i, j] : {std::pair{k, 0}, {k, n - 1}, {0, k}, {n - 1, k}})
            if (!isWall(i, j)) markWall(i, j);
    }
    for (const Region& w : scene.walls) {
        const Run columns = columnsOf(cells, w, false);
        for (int i = columns.begin; i < columns.end; ++i) {
            const Run rows = rowsOf(cells, cells.at(i), w, false);
            for (int j = free_cells.first(i, rows.begin); j < rows.end; j = free_cells.first(i, j)) markWall(i, j);
        }
    }
    Layout out;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (isWall(i, j))
                out.walls.push_back({{static_cast<float>(cells.at(i)), static_cast<float>(cells.at(j))}, {0.0f, 0.0f}});

    // The liquid lattice. in_wall[i][b]: lattice points 0 ... b - 1 of a
    // column in cell column i that lie in wall cells.
    const int m = 2 * n;
    const Axis lattice{1.0 / (4 * n), 1.0 / (2 * n), m};
    std::vector<int> in_wall(static_cast<std::size_t>(n) * (m + 1), 0);
    const auto wallsBelow = [&](int a, int b) { return in_wall[static_cast<std::size_t>(a / 2) * (m + 1) + b]; };
    for (int i = 0; i < n; ++i)
        for (int b = 0; b < m; ++b)
            in_wall[static_cast<std::size_t>(i) * (m + 1) + b + 1] = wallsBelow(2 * i, b) + isWall(i, b / 2);

    // A point in several regions is one particle, moving with the last
    // region listed, as later regions are drawn over earlier ones: the
    // regions take their points last to first, each point once. Points in
    // wall cells hold no particle and are taken from the start.
    out.region_points.assign(scene.liquid.size(), 0);
    out.region_kept.assign(scene.liquid.size(), 0);
    std::vector<int> holder(static_cast<std::size_t>(m) * m, -1);
    Untaken free_points(m, m);
    for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b)
            if (isWall(a / 2, b / 2)) free_points.take(a, b);
    for (std::size_t k = scene.liquid.size(); k-- > 0;) {
        const Region& q = scene.liquid[k];
        const Run columns = columnsOf(lattice, q, true);
        for (int a = columns.begin; a < columns.end; ++a) {
            const Run rows = rowsOf(lattice, lattice.at(a), q, true);
            if (rows.begin >= rows.end) continue;
            out.region_points[k] += rows.end - rows.begin;
            out.region_kept[k] += rows.end - rows.begin - (wallsBelow(a, rows.end) - wallsBelow(a, rows.begin));
            for (int b = free_points.first(a, rows.begin); b < rows.end; b = free_points.first(a, b)) {
                holder[static_cast<std::size_t>(a) * m + b] = static_cast<int>(k);
                free_points.take(a, b);
            }
        }
    }
    for (int a = 0; a < m; ++a) {
        for (int b = 0; b < m; ++b) {
            const int k = holder[static_cast<std::size_t>(a) * m + b];
            if (k < 0) continue;
            const Region& q = scene.liquid[static_cast<std::size_t>(k)];
            out.liquid.push_back({{static_cast<float>(lattice.at(a)), static_cast<float>(lattice.at(b))},
                                  {static_cast<float>(q.velocity[0]), static_cast<float>(q.velocity[1])}});
        }
    }
    return out;
}

}  // namespace scene
