/*
 * Builds one row of key help per call, reading the switches that keyDown flips at that moment, so
 * text kept from an earlier call can be out of date.
 */
#include <string>

#include "core/state.h"
#include "core/viewer_input.h"

namespace {

// Placeholder at a reserved domain; the project has no public contact yet.
const char* const contact_address = "brisel@example.org";

// Any nonzero flag reads as Enabled, not only 1.
std::string withState(const char* text, int flag) {
    return std::string(text) + (flag != 0 ? " ( current: Enabled )." : " ( current: Disabled ).");
}

}  // namespace

namespace flip2d {

std::string overlayRow(int n) {
    switch (n) {
        case 0: return withState("Push \"c\" to toggle the spring force correction", correction);
        case 1: return withState("Push \"s\" to toggle the particle split", splitting);
        case 2: return withState("Push \"j\" to toggle jittered position on start", jittered);
        case 3: return withState("Push \"p\" to toggle the stuck particle reposition", stuck_reposition);
        case 4: return "Push \"r\" to reset.";
        case 6: return std::string("Contact: ") + contact_address;
        // Row 5 lands here too, an empty string between the reset row and the contact row.
        default: return std::string();
    }
}

}  // namespace flip2d
