// The window's pacing: whether the next step is due. Unpaced, every frame
// steps; paced, a step is due once the wall clock has passed the simulated
// time it would reach, so the simulation never runs ahead of real time.
// Times are seconds on any steady clock, passed in so that the rules can be
// checked without waiting.
#pragma once

namespace pacing {

class Pacer {
public:
    explicit Pacer(double dt) : dt_(dt) {}

    // Starts (or restarts) pacing at wall time `now`: the first step is due
    // one step of simulated time later.
    void start(double now) { next_ = now + dt_; }
    bool due(double now) const { return now >= next_; }
    // Seconds until the next step is due (0 when it is due).
    double wait(double now) const { return due(now) ? 0.0 : next_ - now; }
    // A step has been taken at wall time `now`. The schedule moves on by
    // one step; a machine that has fallen more than a step behind does not
    // keep the debt (it would later race to catch up), it just steps as
    // fast as it can from here.
    void stepped(double now) {
        next_ += dt_;
        behind_ = next_ < now;
        if (behind_) next_ = now;
    }
    // Whether the last step came more than a step late.
    bool behind() const { return behind_; }

private:
    double dt_;
    double next_ = 0.0;
    bool behind_ = false;
};

// Steps per second over windows of at least `span` seconds of wall time.
class StepRate {
public:
    explicit StepRate(double span) : span_(span) {}
    void restart(double now) {
        start_ = now;
        steps_ = 0;
    }
    void stepped(double now) {
        ++steps_;
        if (now - start_ >= span_) {
            rate_ = steps_ / (now - start_);
            restart(now);
        }
    }
    double perSecond() const { return rate_; }
    void clear() { rate_ = 0.0; }

private:
    double span_;
    double start_ = 0.0;
    long steps_ = 0;
    double rate_ = 0.0;
};

}  // namespace pacing
