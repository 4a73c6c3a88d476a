/*
 * Makes the lines of text for the viewer window: help for the keys with their present states, and
 * a row of statistics. Callers ask for a row by its number, and a number without text gives an
 * empty string. overlayRow reads its switches from global state, while windowRow takes its states
 * and figures from the WindowStatus passed in, so those are as current as that status. The helpers
 * before them format the parts that change.
 */
#include <cstdio>
#include <string>

#include "legacy/state.h"
#include "sim/constants.h"
#include "sim/flip2d.h"
#include "app/viewer_input.h"
#include "legacy/default_world.h"

namespace {

// Placeholder at a reserved domain; the project has no public contact yet.
const char* const contact_address = "brisel@example.org";

std::string withState(const char* text, int flag) {
    return std::string(text) + (flag != 0 ? " ( current: Enabled )." : " ( current: Disabled ).");
}

// behind counts only while pacing is on; with realtime off the row says Disabled whatever behind
// holds.
std::string pacingState(const flip2d::WindowStatus& status) {
    if (!status.realtime) return " ( current: Disabled ).";
    return status.behind ? " ( current: Enabled, behind )." : " ( current: Enabled ).";
}

// The substeps of the last step with the limit in force, and whether the
// volume correction is on.
std::string substepState(const flip2d::WindowStatus& status) {
    char text[96];
    // A cfl of 0 or less means that no limit is in force, so the row says so instead of printing
    // the number.
    if (status.cfl > 0.0)
        std::snprintf(text, sizeof text, ", substeps %d, cfl %g", status.substeps, status.cfl);
    else
        std::snprintf(text, sizeof text, ", substeps %d, no cfl", status.substeps);
    return std::string(text) + (status.volume_correction ? ", volume correction on" : ", volume correction off");
}

// The rate is that of the steps running now: "paused" while paused (steps
// taken one by one with 'n' have no rate) and "--" before the first step
// after a start or a resume.
std::string stepRate(const flip2d::WindowStatus& status) {
    // Paused is tested first, so a rate still held in the status is not shown while the run stands
    // still.
    if (status.paused) return "paused";
    if (!status.rate_known) return "-- steps/s";
    char rate[48];
    std::snprintf(rate, sizeof rate, "%.0f steps/s", status.steps_per_second);
    return rate;
}

std::string statistics(const flip2d::WindowStatus& status) {
    char row[160];
    // The time is the step count times the step length: step 500 at 0.006 s shows 3.000 s. The
    // temporary string from stepRate lives until the whole call ends, which keeps its c_str()
    // valid.
    std::snprintf(row, sizeof row, "Step %ld   time %.3f s   %s   particles %zu   seeded %d   mass %.3f",
                  status.step, status.step * status.step_time, stepRate(status).c_str(),
                  status.particles, status.seeded, status.mass);
    return row;
}

}  // namespace

namespace flip2d {

std::string overlayRow(int n) {
    // Row 5 has no case and comes out empty, which leaves a gap between the reset and contact
    // rows.
    switch (n) {
        case 0: return withState("Push \"c\" to toggle the spring force correction", correction);
        case 1: return withState("Push \"s\" to toggle the particle split", splitting);
        case 2: return withState("Push \"j\" to toggle jittered position on start", jittered);
        case 3: return withState("Push \"p\" to toggle the stuck particle reposition", stuck_reposition);
        case 4: return "Push \"r\" to reset.";
        case 6: return std::string("Contact: ") + contact_address;
        default: return std::string();
    }
}

std::string windowRow(int n, const WindowStatus& status) {
    switch (n) {
        case 0:
            return std::string("Push \"space\" to pause and resume") +
                   (status.paused ? " ( current: Paused )." : " ( current: Running ).");
        case 1: return "Push \"n\" to advance one step while paused.";
        case 2: return "Push \"t\" to toggle real-time pacing" + pacingState(status);
        case 3: return "Push \"f\" to save the picture as PNG.";
        // 27 is the character code of Esc, which has no visible form, so that key is written by
        // name; another key is shown as its own character.
        case 4: return quit_key == 27 ? "Push \"Esc\" to quit." : std::string("Push \"") + char(quit_key) + "\" to quit.";
        case 5: return statistics(status);
        case 6:
            return std::string("Push \"m\" to toggle the liquid drawn at its true size") +
                   (status.mass_surface ? " ( current: Enabled )." : " ( current: Disabled ).");
        // Gives for example "Scene: dam-break ( grid 40, substeps 1, no cfl, volume correction off
        // )."
        case 7: return "Scene: " + status.scene + " ( grid " + std::to_string(status.grid) + substepState(status) + " ).";
        case 8:
            return std::string("Push \"x\" to export the step, \"v\" to record a video") +
                   (status.recording ? " ( current: Recording )." : " ( current: Stopped ).");
        default: return std::string();
    }
}

}  // namespace flip2d
