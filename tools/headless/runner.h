// The parts of the headless run that need no simulation: the step loop's
// arithmetic, frame file names and the escaping of messages.
#pragma once

#include <string>

namespace headless {

// Calls body(step) for step = first … last in order, and stops early when
// body returns false. Returns the last step body was called with (first - 1
// if none). The counter never passes `last`, so last = INT_MAX cannot
// overflow it.
template <class Body>
int runSteps(int first, int last, Body&& body) {
    if (first > last) return first - 1;
    for (int step = first;; ++step) {
        if (!body(step) || step == last) return step;
    }
}

// Whether step `step` of a run of `steps` steps prints a CSV row: every
// `every`-th step and the last one.
inline bool rowDue(int step, int steps, int every) { return step % every == 0 || step == steps; }

// Digits of the step numbers in the frame names of a run whose largest step
// is `last_step`: as many as that step has, never fewer than 6, so that the
// names of one run sort in step order.
int frameDigits(int last_step);

// "frame_" followed by the step zero-padded to `digits` digits, and the
// extension (e.g. "bmp").
std::string frameName(int step, int digits, const std::string& extension);

// The text with every byte outside printable ASCII written as a C escape
// (\n, \t, \r, \x1b, …) and every backslash doubled, so that a message
// that quotes a user's argument stays on one line and cannot drive the
// terminal: the window program's escaping (cli::oneLine).
std::string escaped(const std::string& text);

}  // namespace headless
