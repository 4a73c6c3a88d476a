// The team of threads that a frame step keeps for its parallel loops.
//
// The leader (the thread that runs the step) hands each loop to the workers
// through one ticket per worker: it writes the loop's description, then
// raises the ticket of every worker the loop needs. A worker checks its own
// ticket for a while and then sleeps on its own condition variable; the
// leader only takes the lock to wake a worker that said it sleeps. Workers
// a loop does not need are not told about it, so a small loop costs the
// wake-up of its own threads only.
//
// Each chunk is run by whoever claims it first: its worker when it sees the
// ticket, or the leader, which claims every chunk not yet started once it
// has finished its own and waited a little. So a loop never waits for a
// worker that is still asleep or that the system has not given a processor
// (on a busy machine, for a whole time slice), only for chunks under way.
// The leader returns from a loop when every chunk is done, so the
// description is never rewritten while a claimed chunk still reads it.
#include "core/parallel.h"

#ifdef _OPENMP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace brisel {
namespace detail {

namespace {

// How long a waiting thread keeps checking before it sleeps (or, for the
// leader waiting on its workers, before it starts yielding the processor).
// Well above the serial stretches between the loops of a step, which last
// up to a few hundred microseconds on the finest grids, and far below
// anything a user would see as a busy processor after the step.
constexpr std::chrono::microseconds spin_budget(300);
// Checks between two looks at the clock.
constexpr int checks_per_look = 64;
// How long the leader waits for the workers' chunks to start before it
// claims those that have not: a worker that checks its ticket starts
// within about a microsecond, so one that has not started by then is
// asleep or without a processor, and waking it costs tens of microseconds
// or a whole time slice.
constexpr std::chrono::microseconds claim_after(20);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Checks until ready() or the budget is spent; true when ready.
template <class Ready>
bool spinFor(Ready&& ready, std::chrono::microseconds budget = spin_budget) {
    const auto start = std::chrono::steady_clock::now();
    for (int checks = 1;; ++checks) {
        if (ready()) return true;
        relax();
        if (checks % checks_per_look == 0 && std::chrono::steady_clock::now() - start > budget) return false;
    }
}

thread_local StepTeam* leading = nullptr;

}  // namespace

class StepTeam {
public:
    explicit StepTeam(int capacity) : slots_(new Slot[capacity]) {}

    int size() const { return size_; }
    void setSize(int size) { size_ = size; }

    void run(int count, int threads, void (*chunk)(void*, int, int), void* body) {
        chunk_ = chunk;
        body_ = body;
        count_ = count;
        threads_ = threads;
        done_.store(0, std::memory_order_relaxed);
        ++ticket_;
        for (int t = 1; t < threads; ++t) post(t);
        runChunk(0);
        const int others = threads - 1;
        auto finished = [&] { return done_.load(std::memory_order_acquire) == others; };
        if (spinFor(finished, claim_after)) return;
        for (int t = 1; t < threads; ++t)
            if (claim(t, ticket_)) {
                runChunk(t);
                done_.fetch_add(1, std::memory_order_release);
            }
        if (!spinFor(finished))
            while (!finished()) std::this_thread::yield();
    }

    // Tells every worker to leave.
    void stop() {
        stop_.store(true, std::memory_order_relaxed);
        ++ticket_;
        for (int t = 1; t < size_; ++t) post(t);
    }

    // A worker's life: wait for a ticket, run its chunk, count itself done.
    void work(int t) {
        Slot& slot = slots_[t];
        unsigned seen = 0;
        for (;;) {
            auto posted = [&] { return slot.ticket.load(std::memory_order_acquire) != seen; };
            if (!spinFor(posted)) {
                std::unique_lock<std::mutex> lock(mutex_);
                slot.asleep.store(true);
                while (!posted()) slot.wake.wait(lock);
                slot.asleep.store(false);
            }
            seen = slot.ticket.load(std::memory_order_acquire);
            if (stop_.load(std::memory_order_relaxed)) return;
            if (!claim(t, seen)) continue;
            runChunk(t);
            done_.fetch_add(1, std::memory_order_release);
        }
    }

private:
    // One cache line per worker, so that raising one ticket does not take
    // the line of another worker's from it.
    struct alignas(64) Slot {
        std::atomic<unsigned> ticket{0};
        // The last ticket whose chunk t someone took.
        std::atomic<unsigned> claimed{0};
        std::atomic<bool> asleep{false};
        std::condition_variable wake;
    };

    // Takes chunk t of the loop of `ticket` unless it is taken: true for
    // exactly one caller. Tickets only grow within a team, so a worker that
    // saw an older ticket late finds a newer or equal claim and leaves the
    // chunk alone; a claim can only succeed for the loop under way, since
    // the leader does not finish a loop before its chunks are done.
    bool claim(int t, unsigned ticket) {
        std::atomic<unsigned>& claimed = slots_[t].claimed;
        unsigned last = claimed.load(std::memory_order_relaxed);
        while (last < ticket)
            if (claimed.compare_exchange_weak(last, ticket, std::memory_order_acq_rel)) return true;
        return false;
    }

    void post(int t) {
        Slot& slot = slots_[t];
        // Both sequentially consistent: either the worker sees the ticket
        // before it sleeps, or the leader sees that it sleeps and wakes it
        // (under the lock, so the wake cannot come before the wait).
        slot.ticket.store(ticket_);
        if (slot.asleep.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.wake.notify_one();
        }
    }

    void runChunk(int t) const {
        const int chunk = (count_ + threads_ - 1) / threads_;
        const int begin = t * chunk;
        const int end = begin + chunk < count_ ? begin + chunk : count_;
        if (begin < end) chunk_(body_, begin, end);
    }

    std::unique_ptr<Slot[]> slots_;
    int size_ = 1;
    unsigned ticket_ = 0;
    // The loop under way, written by the leader before it raises tickets.
    void (*chunk_)(void*, int, int) = nullptr;
    void* body_ = nullptr;
    int count_ = 0;
    int threads_ = 1;
    // Atomic: a worker whose chunk of the last loop was taken over may still
    // be looking at its ticket when the step ends.
    std::atomic<bool> stop_{false};
    alignas(64) std::atomic<int> done_{0};
    std::mutex mutex_;  // guards the sleeping workers' waits
};

StepTeam* leadingTeam() { return leading; }

int teamSize(const StepTeam& team) { return team.size(); }

void runOnTeam(StepTeam& team, int count, int threads, void (*chunk)(void*, int, int), void* body) {
    // A parallel loop inside the leader's own chunk runs on the leader alone.
    leading = nullptr;
    team.run(count, threads, chunk, body);
    leading = &team;
}

void runWithTeam(int threads, void (*step)(void*), void* context) {
    const int available = omp_get_max_threads();
    const int wanted = threads < available ? threads : available;
    if (leading != nullptr || omp_in_parallel()) {
        step(context);
        return;
    }
    if (wanted < min_step_team) {
        // A team of one: every loop of the step runs on this thread.
        StepTeam alone(1);
        leading = &alone;
        try {
            step(context);
        } catch (...) {
            leading = nullptr;
            throw;
        }
        leading = nullptr;
        return;
    }
    StepTeam team(wanted);
    std::exception_ptr failure;
#pragma omp parallel num_threads(wanted)
    {
        if (omp_get_thread_num() == 0) {
            team.setSize(omp_get_num_threads());
            leading = &team;
            try {
                step(context);
            } catch (...) {
                failure = std::current_exception();
            }
            leading = nullptr;
            team.stop();
        } else {
            team.work(omp_get_thread_num());
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace brisel

#endif
