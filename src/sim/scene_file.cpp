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

// Control characters (a key may hold an escaped newline) would break the
// message's one line; they are shown as '?'.
[[noreturn]] void fail(const std::string& origin, const std::string& what) {
    std::string message = origin + ": " + what;
    for (char& c : message)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    throw Error(message);
}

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

std::string numberText(double x) {
    std::ostringstream s;
    s << x;
    return s.str();
}

std::string pointText(const double p[2]) { return "(" + numberText(p[0]) + ", " + numberText(p[1]) + ")"; }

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

// Refuses a velocity faster than the scene's limit; `name` names it.
void checkSpeed(const std::string& origin, const std::string& name, const double v[2]) {
    const double speed = std::hypot(v[0], v[1]);
    if (speed > max_speed)
        fail(origin, name + " has speed " + numberText(speed) + ", above the scene velocity limit of " +
                         numberText(max_speed));
}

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

bool isFilePath(const std::string& arg) {
    const bool separator = arg.find('/') != std::string::npos || arg.find('\\') != std::string::npos;
    const bool json_suffix = arg.size() >= 5 && arg.compare(arg.size() - 5, 5, ".json") == 0;
    return separator || json_suffix;
}

}  // namespace

Description parse(const std::string& text, const std::string& origin, int grid) {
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
            checkPlace(d.origin, path, regions[k], liquid);
        }
    }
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
Layout layout(const Description& scene, int n) {
    if (n < min_grid || n > max_grid)
        throw std::invalid_argument("grid of " + std::to_string(n) + " cells is outside " +
                                    std::to_string(min_grid) + " to " + std::to_string(max_grid));
    const double cell = 1.0 / n;
    const double centre = 1.0 / (2 * n);

    // Wall cells, [i * n + j].
    std::vector<char> wall(static_cast<std::size_t>(n) * n, 0);
    Layout out;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double x = centre + cell * i, y = centre + cell * j;
            bool is_wall = i == 0 || j == 0 || i == n - 1 || j == n - 1;
            for (const Region& w : scene.walls) {
                if (is_wall) break;
                if (w.shape == Shape::box)
                    is_wall = x > w.min[0] && x < w.max[0] && y > w.min[1] && y < w.max[1];
                else
                    is_wall = std::hypot(x - w.centre[0], y - w.centre[1]) < w.radius;
            }
            if (!is_wall) continue;
            wall[static_cast<std::size_t>(i) * n + j] = 1;
            out.walls.push_back({{static_cast<float>(x), static_cast<float>(y)}, {0.0f, 0.0f}});
        }
    }

    const double offset = 1.0 / (4 * n);
    const double spacing = 1.0 / (2 * n);
    out.region_points.assign(scene.liquid.size(), 0);
    out.region_kept.assign(scene.liquid.size(), 0);
    for (int a = 0; a < 2 * n; ++a) {
        for (int b = 0; b < 2 * n; ++b) {
            const double x = offset + spacing * a, y = offset + spacing * b;
            const bool in_wall = wall[static_cast<std::size_t>(a / 2) * n + b / 2] != 0;
            // A point in several regions is one particle, moving with the
            // last region listed, as later regions are drawn over earlier ones.
            const Region* holder = nullptr;
            for (std::size_t k = 0; k < scene.liquid.size(); ++k) {
                const Region& q = scene.liquid[k];
                const bool inside =
                    q.shape == Shape::box
                        ? x > static_cast<float>(q.min[0]) && x < static_cast<float>(q.max[0]) &&
                              y > static_cast<float>(q.min[1]) && y < static_cast<float>(q.max[1])
                        : std::hypot(x - q.centre[0], y - q.centre[1]) < q.radius;
                if (!inside) continue;
                ++out.region_points[k];
                if (in_wall) continue;
                ++out.region_kept[k];
                holder = &q;
            }
            if (holder == nullptr) continue;
            out.liquid.push_back({{static_cast<float>(x), static_cast<float>(y)},
                                  {static_cast<float>(holder->velocity[0]), static_cast<float>(holder->velocity[1])}});
        }
    }
    return out;
}

}  // namespace scene
