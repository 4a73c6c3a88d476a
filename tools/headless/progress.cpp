#include "progress.h"

#include <cstring>

#ifdef _WIN32
#include <io.h>
#define brisel_isatty _isatty
#define brisel_fileno _fileno
#else
#include <unistd.h>
#define brisel_isatty isatty
#define brisel_fileno fileno
#endif

namespace headless {

namespace {

// Redraws a few times a second: often enough to look alive, rarely enough
// to cost nothing next to the steps.
constexpr std::chrono::milliseconds redraw_every(250);

}  // namespace

Progress::Progress(std::FILE* out, int total_steps)
    : out_(out != nullptr && brisel_isatty(brisel_fileno(out)) ? out : nullptr),
      total_(total_steps),
      start_(clock::now()),
      last_(start_) {}

void Progress::format(char* out, std::size_t size, int step, int total, double per_second) {
    if (per_second > 0) {
        const double left = (total - step) / per_second;
        const long long seconds = static_cast<long long>(left + 0.5);
        std::snprintf(out, size, "step %d of %d, %.0f steps/s, %lld:%02lld left", step, total, per_second,
                      seconds / 60, seconds % 60);
    } else {
        std::snprintf(out, size, "step %d of %d", step, total);
    }
}

void Progress::stepDone(int step) {
    if (out_ == nullptr) return;
    const clock::time_point now = clock::now();
    // The first step shows the line at once, however short the run; then
    // it is redrawn at most every redraw_every.
    if (shown_ && now - last_ < redraw_every) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    char line[160];
    format(line, sizeof line, step, total_, seconds > 0 ? step / seconds : 0.0);
    // Carriage return, the text, and the rest of a longer old line erased.
    std::fprintf(out_, "\r%s\033[K", line);
    std::fflush(out_);
    shown_ = true;
}

void Progress::finish() {
    if (out_ != nullptr && shown_) {
        std::fprintf(out_, "\r\033[K");
        std::fflush(out_);
    }
    shown_ = false;
    out_ = nullptr;
}

}  // namespace headless
