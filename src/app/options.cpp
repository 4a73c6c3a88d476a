/*
 * Builds the validators and registers the simulation options that fill a Simulation while CLI11
 * parses the command line. A validator gets the raw text, returns an empty string to accept it or
 * a message to refuse it, and leaves the text unchanged; storing the value relies on that check.
 * Fields of options not given keep their initial values, several of which (keep, 0, -1) stand for
 * "not given". The options hold references into the Simulation, so it must outlive the parse.
 * oneLine stands apart and makes a finished message printable.
 */
#include "app/options.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "sim/constants.h"
#include "sim/scene_file.h"
#include "sim/world.h"
#include "legacy/default_world.h"

namespace cli {

namespace {

std::string joined(const std::vector<std::string>& names, const char* between) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : between) + name;
    return out;
}

// --splitting on|off and its kin.
void addSwitch(CLI::App& app, const std::string& name, Switch& state, const std::string& what,
               const std::string& fallback) {
    // The callback runs when the option was given, so an absent one leaves the state at keep. It
    // takes whatever is not "on" as off, which holds because the check below limits the value to
    // the two words.
    app.add_option_function<std::string>(
           name, [&state](const std::string& value) { state = value == "on" ? Switch::on : Switch::off; },
           what + " (default " + fallback + ")")
        ->check(oneOf({"on", "off"}))
        ->type_name("on|off")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// A plain decimal number (digits, one point, an exponent), finite; false
// for anything else.
bool plainNumber(const std::string& value, double& x) {
    // The character filter comes first because std::stod alone would also take leading spaces,
    // "inf", "nan" and hexadecimal such as "0x10".
    const bool plain = !value.empty() && value.size() <= 32 &&
                       value.find_first_not_of("0123456789.eE+-") == std::string::npos;
    if (!plain) return false;
    std::size_t used = 0;
    try {
        // Text that passes the filter can still fail here: "." holds no number and "1e999" is out
        // of range. Both throw and end as false.
        x = std::stod(value, &used);
    } catch (const std::exception&) {
        return false;
    }
    // std::stod stops at the first character it cannot use: for "1-2" it reads 1 and sets used to
    // 1 against a length of 3, so the text is refused.
    return used == value.size() && std::isfinite(x);
}

std::string numberText(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

}  // namespace

// The bounds are captured by value because the validator runs after this call has returned. With
// above_least the lower bound itself is refused: --step 0 fails, while --flip 0 passes.
CLI::Validator between(double least, double most, bool above_least) {
    return CLI::Validator(
        [least, most, above_least](std::string& value) -> std::string {
            double x = 0.0;
            if (plainNumber(value, x) && (above_least ? x > least : x >= least) && x <= most) return std::string();
            return "'" + value + "' is not a number " + (above_least ? "above " : "from ") + numberText(least) +
                   (above_least ? " and at most " : " to ") + numberText(most);
        },
        numberText(least) + ".." + numberText(most));
}

// The limit applies to the length of the vector, not to its components: with a limit of 10, "6,8"
// has length 10 and passes, while "8,8" at about 11.3 fails.
CLI::Validator pairOf(double most_size) {
    return CLI::Validator(
        [most_size](std::string& value) -> std::string {
            const std::size_t comma = value.find(',');
            double x = 0.0, y = 0.0;
            if (comma != std::string::npos && plainNumber(value.substr(0, comma), x) &&
                plainNumber(value.substr(comma + 1), y) && std::hypot(x, y) <= most_size)
                return std::string();
            return "'" + value + "' is not two numbers X,Y of size at most " + numberText(most_size);
        },
        "X,Y");
}

// Needs text that pairOf has accepted. Without a comma, npos + 1 wraps to 0 and both numbers would
// come from the whole text; a part that holds no number makes std::stod throw.
void readPair(const std::string& text, double out[2]) {
    const std::size_t comma = text.find(',');
    out[0] = std::stod(text.substr(0, comma));
    out[1] = std::stod(text.substr(comma + 1));
}

std::string onOff(int flag) { return flag != 0 ? "on" : "off"; }

CLI::Validator count(long long least, long long most) {
    return CLI::Validator(
        [least, most](std::string& value) -> std::string {
            // Eighteen digits reach at most 999999999999999999, below the long long maximum of
            // about 9.2e18, so std::stoll cannot overflow.
            const bool digits =
                !value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos;
            const long long n = digits ? std::stoll(value) : -1;
            if (digits && n >= least && n <= most) return std::string();
            return "'" + value + "' is not a whole number from " + std::to_string(least) + " to " +
                   std::to_string(most);
        },
        std::to_string(least) + ".." + std::to_string(most));
}

CLI::Validator positive() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            const bool plain = !value.empty() && value.size() <= 32 &&
                               value.find_first_not_of("0123456789.eE+-") == std::string::npos;
            double x = 0.0;
            std::size_t used = 0;
            if (plain) {
                try {
                    x = std::stod(value, &used);
                } catch (const std::exception&) {
                    used = 0;
                }
            }
            // A failed conversion left used at 0, which never equals the length of a non-empty
            // text. Zero is refused because a stored cfl of 0 means that --cfl was not given.
            if (plain && used == value.size() && std::isfinite(x) && x > 0.0) return std::string();
            return "'" + value + "' is not a finite number above 0";
        },
        "C>0");
}

// The list is copied into the validator, since callers here pass a temporary one. The comparison
// is case-sensitive: "ON" is refused where "on" is listed.
CLI::Validator oneOf(const std::vector<std::string>& names) {
    return CLI::Validator(
        [names](std::string& value) -> std::string {
            for (const std::string& name : names)
                if (value == name) return std::string();
            return "'" + value + "' is not one of " + joined(names, ", ");
        },
        joined(names, "|"));
}

void addSimulation(CLI::App& app, Simulation& o) {
    // Makes a repeated option take its last value, so --grid 40 --grid 64 gives 64, where CLI11
    // would by default refuse the repetition. Returning the option lets further calls be chained.
    const auto given = [](CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); };
    given(app.add_option("--grid", o.grid,
                         "cells per side of the grid, 16 to 256 (default 40); the scene keeps its size and every "
                         "length given in cells follows the cell size")
              ->check(count(brisel::min_cells, brisel::max_cells)));
    // Parsing refuses just the empty name; whether the text names a built-in scene or a usable
    // file comes out later, when chosenScene looks it up.
    given(app.add_option("--scene", o.scene,
                         "the scene: a built-in name (" + joined(scene::built_in_names(), ", ") +
                             ") or a scene file (JSON); default dam-break")
              ->check(CLI::Validator(
                  [](std::string& value) { return value.empty() ? std::string("the scene name is empty") : std::string(); },
                  "NAME|FILE")));
    // "classic" stores false, the same as leaving the option out, so code that must tell the two
    // apart has to ask the parser whether --surface was given.
    given(app.add_option_function<std::string>(
                 "--surface", [&o](const std::string& value) { o.mass_surface = value == "mass"; },
                 "the liquid drawn and measured: classic (default), or mass, at its true size")
              ->check(oneOf({"classic", "mass"})));
    given(app.add_option("--pressure", o.pressure,
                         "the pressure solve: ic0 (the default up to grid 64) or multigrid (above)")
              ->check(oneOf({"ic0", "multigrid"})));
    using defaults = brisel::SwitchDefaults;
    addSwitch(app, "--splitting", o.splitting, "sheet seeding", onOff(defaults::splitting));
    addSwitch(app, "--correction", o.correction, "position correction", onOff(defaults::correction));
    addSwitch(app, "--jittered", o.jittered, "jitter of the new liquid particles", onOff(defaults::jittered));
    addSwitch(app, "--stuck-reposition", o.stuck_reposition, "repositioning of stuck particles",
              onOff(defaults::stuck_reposition));
    given(app.add_option("--cfl", o.cfl,
                         "split each step into substeps that move a liquid particle at most C cells each (default: "
                         "none at grid 40, a step is one substep; 1 at every other grid)")
              ->check(positive())
              ->type_name("C"));
    addSwitch(app, "--volume-correction", o.volume_correction,
              "push compressed liquid apart and draw sparse liquid together, towards the scene's packing, in "
              "every substep's pressure solve",
              "off at grid 40, on at every other grid");
    // The separate flag is needed because no pair of numbers can stand for "not given": 0,0 is a
    // valid gravity.
    given(app.add_option_function<std::string>(
                 "--gravity",
                 [&o](const std::string& value) {
                     readPair(value, o.gravity);
                     o.gravity_given = true;
                 },
                 "gravity GX,GY in domain units per second squared (default the scene's, else 0,-9.8)")
              ->check(pairOf(scene::max_gravity))
              ->type_name("GX,GY"));
    given(app.add_option("--step", o.step,
                         "the time of one step in seconds, above 0 and at most 0.1 (default the scene's, else 0.006)")
              ->check(between(0.0, scene::max_step, true))
              ->type_name("S"));
    // 0 is a valid share, so "not given" is -1 and applyPhysics tests for at least 0. The same
    // holds for surface tension and viscosity below, where 0 turns the effect off.
    given(app.add_option("--flip", o.flip,
                         "the FLIP share of the velocity update, 0 (PIC) to 1 (default the scene's, else 0.9)")
              ->check(between(0.0, 1.0))
              ->type_name("R"));
    given(app.add_option("--surface-tension", o.surface_tension,
                         "strength of the surface tension, at least 0 (default the scene's, else 0: off)")
              ->check(between(0.0, 1e6))
              ->type_name("S"));
    given(app.add_option("--viscosity", o.viscosity,
                         "kinematic viscosity in domain units squared per second, at least 0, solved implicitly "
                         "(default the scene's, else 0: off)")
              ->check(between(0.0, 1e6))
              ->type_name("V"));
}

std::string oneLine(const std::string& what) {
    std::string out;
    out.reserve(what.size());
    for (const char c : what) {
        // char may be signed: the byte 0xe9 would then be negative, and %02x would print ffffffe9
        // instead of e9.
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            // continue goes to the next character of the loop, past the printable test, which
            // would write the backslash once more. Doubling it keeps a typed backslash and n
            // distinct from a real line break.
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            out += code;
        }
    }
    return out;
}

}  // namespace cli
