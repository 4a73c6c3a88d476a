// The window's pacing: whether the next step is due. Unpaced, every frame
// steps; paced, a step is due once the wall clock has passed the simulated
// time it would reach, so the simulation never runs ahead of real time.
// Times are seconds on any steady clock, passed in so that the rules can be
// checked without waiting.
#pragma once

#include <deque>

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
    // The step's length in simulated seconds (a scene's or --step's), from
    // the next step on.
    void setStep(double dt) { dt_ = dt; }
    // Whether the last step came more than a step late.
    bool behind() const { return behind_; }

private:
    double dt_;
    double next_ = 0.0;
    bool behind_ = false;
};

// Steps per second over the last `span` seconds of wall time: the steps
// since the oldest step time kept, over the time since it, where the oldest
// kept is the last one at least `span` before the newest. A restart (the
// window resuming after a pause, a reset) forgets every step before it and
// counts from its own time, so the reading is there from the first step on
// and never mixes in the time spent paused.
class StepRate {
public:
    explicit StepRate(double span) : span_(span) {}
    void restart(double now) {
        times_.clear();
        times_.push_back(now);
    }
    void stepped(double now) {
        if (times_.empty()) times_.push_back(now);
        times_.push_back(now);
        while (times_.size() > 2 && now - times_[1] >= span_) times_.pop_front();
    }
    // Whether a step has been taken since the restart.
    bool known() const { return times_.size() >= 2 && times_.back() > times_.front(); }
    // 0 until known.
    double perSecond() const {
        if (!known()) return 0.0;
        return static_cast<double>(times_.size() - 1) / (times_.back() - times_.front());
    }
    void clear() { times_.clear(); }

private:
    double span_;
    std::deque<double> times_;
};

}  // namespace pacing
