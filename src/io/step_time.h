// The simulated time of a run's steps, as the exports and videos count it:
// a step lasts the world's step time (0.006 s unless the scene or the
// options say otherwise), taken at its shortest decimal (0.006 is 6e-3), so
// that step N's time is N times that decimal, exactly ("0.06" for step 10).
#pragma once

#include <string>

namespace brisel::io {

class StepTime {
public:
    explicit StepTime(double seconds = 0.006);

    // Step `step`'s time in seconds as a decimal, without trailing zeros
    // ("0.06", "6", "0").
    std::string text(long long step) const;
    // The same time as the double nearest to it.
    double seconds(long long step) const;
    // The step nearest to `frame` / `fps` seconds (of two equally near, the
    // later).
    long long nearestStep(long long frame, int fps) const;

private:
    double step_seconds_;
    std::string digits_;      // the step's decimal digits, leading zeros left out ("6")
    int decimals_ = 0;        // of them after the point (3)
    long long mantissa_ = 0;  // digits_ as a number, when it fits in 31 bits (else 0)
};

}  // namespace brisel::io
