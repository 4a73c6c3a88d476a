// The progress of a long run, as one line on standard error that updates
// in place: the step, steps per second and the time left. Shown only when
// standard error is a terminal, so pipelines and tests see nothing of it.
#pragma once

#include <chrono>
#include <cstdio>

namespace headless {

class Progress {
public:
    // `out` shows the line when it is a terminal (null: never).
    Progress(std::FILE* out, int total_steps);
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // After step `step` (1-based): shows the line at the first call, then
    // redraws it at most a few times a second.
    void stepDone(int step);
    // Clears the line (once; later calls do nothing).
    void finish();

    // The line's text for a step, the steps per second and the total.
    static void format(char* out, std::size_t size, int step, int total, double per_second);

private:
    using clock = std::chrono::steady_clock;
    std::FILE* out_;
    int total_;
    clock::time_point start_, last_;
    bool shown_ = false;
};

}  // namespace headless
