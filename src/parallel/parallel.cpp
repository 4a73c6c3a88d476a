// The team of threads that a frame step keeps for its parallel loops.
//
// The leader (the thread that runs the step) hands each loop to the workers
// through one cache line: it writes the loop's description there, then the
// loop's ticket together with the number of threads it takes, so that every
// worker learns from one line whether the loop needs it and what to do, and
// a loop costs one transfer of that line instead of one per worker. A
// worker checks it for a while and then sleeps on its own condition
// variable; the leader only takes the lock to wake a worker the loop needs
// that said it sleeps, and a worker no loop needs for a while sleeps. Each
// worker says its chunk is done on a line of its own, which the leader
// reads, so the workers do not queue for one shared counter.
//
// Each chunk is run by whoever claims it first: its worker when it sees the
// ticket, or the leader, which claims every chunk not yet started once it
// has finished its own and waited a little. So a loop never waits for a
// worker that is still asleep or that the system has not given a processor
// (on a busy machine, for a whole time slice), only for chunks under way.
// The leader returns from a loop when every chunk is done, so the
// description is never rewritten while a claimed chunk still reads it.
#include "parallel/parallel.h"

#ifdef _OPENMP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <omp.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#ifdef __linux__
#include <pthread.h>
#include <sched.h>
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
thread_local bool in_chunk = false;

}  // namespace

class StepTeam {
public:
    explicit StepTeam(int capacity)
        : claims_(new Claim[capacity]), finished_(new Finished[capacity]), sleepers_(new Sleeper[capacity]) {}

    int size() const { return size_; }
    void setSize(int size) { size_ = size; }

    void run(int count, int threads, void (*chunk)(void*, int, int), void* body) {
        loop_.chunk.store(chunk, std::memory_order_relaxed);
        loop_.body.store(body, std::memory_order_relaxed);
        loop_.count.store(count, std::memory_order_relaxed);
        post(++ticket_, threads);
        runChunk(0);
        int waiting = 1;  // the first worker not yet seen done
        auto finished = [&] {
            for (; waiting < threads; ++waiting)
                if (finished_[waiting].ticket.load(std::memory_order_acquire) != ticket_) return false;
            return true;
        };
        if (spinFor(finished, claim_after)) return;
        for (int t = waiting; t < threads; ++t)
            if (claim(t, ticket_)) {
                runChunk(t);
                finished_[t].ticket.store(ticket_, std::memory_order_release);
            }
        if (!spinFor(finished))
            while (!finished()) std::this_thread::yield();
    }

    // Tells every worker to leave.
    void stop() {
        stop_.store(true, std::memory_order_relaxed);
        post(++ticket_, size_);
    }

    // A worker's life: wait for a loop that needs it, run its chunk, say it
    // is done.
    void work(int t) {
        std::uint64_t seen = 0;
        unsigned ticket = 0;
        // Every loop of the step restarts the wait, those that leave this
        // worker out too: a team's loops come every few microseconds, and a
        // worker left out of a run of small loops (the pressure solve's)
        // would otherwise be asleep when the next large one needs it.
        bool needed = false;
        auto posted = [&] {
            const std::uint64_t word = loop_.posted.load(std::memory_order_acquire);
            if (word == seen) return false;
            seen = word;
            ticket = static_cast<unsigned>(word >> 32);
            needed = t < static_cast<int>(word & 0xffffffffu);
            return true;
        };
        Sleeper& sleeper = sleepers_[t];
        for (;;) {
            if (!spinFor(posted)) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeper.asleep.store(true);
                while (!posted()) sleeper.wake.wait(lock);
                sleeper.asleep.store(false);
            }
            if (!needed) continue;
            if (stop_.load(std::memory_order_relaxed)) return;
            if (!claim(t, ticket)) continue;
            runChunk(t);
            finished_[t].ticket.store(ticket, std::memory_order_release);
        }
    }

private:
    // The loop under way, in one cache line that the leader writes once per
    // loop and every worker then reads: the ticket and the loop's thread
    // count in one word (so a worker learns from one load whether the loop
    // needs it), the description beside it. The description is read only
    // by whoever claimed a chunk of this loop, and the leader rewrites it
    // only after every claimed chunk is done.
    struct alignas(64) Loop {
        std::atomic<std::uint64_t> posted{0};
        std::atomic<void (*)(void*, int, int)> chunk{nullptr};
        std::atomic<void*> body{nullptr};
        std::atomic<int> count{0};
    };
    // Per worker, each on a cache line of its own and apart by who writes
    // it: the last ticket whose chunk t someone took (the worker, unless the
    // leader took it over), the last ticket whose chunk t is done (written
    // by whoever ran it, read by the leader), and the worker's sleep (seldom
    // written, read by the leader at every loop).
    struct alignas(64) Claim {
        std::atomic<unsigned> ticket{0};
    };
    struct alignas(64) Finished {
        std::atomic<unsigned> ticket{0};
    };
    struct alignas(64) Sleeper {
        std::atomic<bool> asleep{false};
        std::condition_variable wake;
    };

    // Takes chunk t of the loop of `ticket` unless it is taken: true for
    // exactly one caller. Tickets only grow within a team, so a worker that
    // saw an older ticket late finds a newer or equal claim and leaves the
    // chunk alone; a claim can only succeed for the loop under way, since
    // the leader does not finish a loop before its chunks are done.
    bool claim(int t, unsigned ticket) {
        std::atomic<unsigned>& claimed = claims_[t].ticket;
        unsigned last = claimed.load(std::memory_order_relaxed);
        while (last < ticket)
            if (claimed.compare_exchange_weak(last, ticket, std::memory_order_acq_rel)) return true;
        return false;
    }

    void post(unsigned ticket, int threads) {
        // Both sequentially consistent: either a worker sees the ticket
        // before it sleeps, or the leader sees that it sleeps and wakes it
        // (under the lock, so the wake cannot come before the wait).
        loop_.posted.store(static_cast<std::uint64_t>(ticket) << 32 | static_cast<std::uint32_t>(threads));
        for (int t = 1; t < threads; ++t)
            if (sleepers_[t].asleep.load()) {
                std::lock_guard<std::mutex> lock(mutex_);
                sleepers_[t].wake.notify_one();
            }
    }

    void runChunk(int t) const {
        const int count = loop_.count.load(std::memory_order_relaxed);
        const int threads = static_cast<int>(loop_.posted.load(std::memory_order_relaxed) & 0xffffffffu);
        const int chunk = (count + threads - 1) / threads;
        const int begin = t * chunk;
        const int end = begin + chunk < count ? begin + chunk : count;
        if (begin < end) loop_.chunk.load(std::memory_order_relaxed)(loop_.body.load(std::memory_order_relaxed), begin, end);
    }

    Loop loop_;
    std::unique_ptr<Claim[]> claims_;
    std::unique_ptr<Finished[]> finished_;
    std::unique_ptr<Sleeper[]> sleepers_;
    int size_ = 1;
    unsigned ticket_ = 0;  // the leader's own count of loops
    // Atomic: a worker whose chunk of the last loop was taken over may still
    // be looking at it when the step ends.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards the sleeping workers' waits
};

namespace {

// Where OpenMP's settings (OMP_PROC_BIND, OMP_PLACES) put the threads of a
// team, for the helper threads, which are the program's own and so not
// bound by the runtime. Without this a bound leader's helpers all inherit
// its one place: with OMP_PROC_BIND=close a team of 8 ran on one processor
// and a step at grid 128 took 15 times as long.
struct Binding {
    omp_proc_bind_t kind = omp_proc_bind_false;
    int leader_place = -1;  // -1: the leader is not bound to a place

    // The binding of a team that the calling thread leads.
    static Binding ofLeader() {
        Binding b;
        b.kind = omp_get_proc_bind();
        b.leader_place = omp_get_place_num();
        return b;
    }
    bool binds() const { return kind != omp_proc_bind_false && leader_place >= 0 && omp_get_num_places() > 0; }
    bool operator==(const Binding& o) const { return kind == o.kind && leader_place == o.leader_place; }

    // The place of thread t of a team of `size`, counted from the leader's
    // as OpenMP counts for a team of its own: close (and true) puts thread t
    // on the t-th place after the leader's, packing consecutive threads
    // into a place when there are more threads than places; spread spaces
    // the threads evenly over the places; primary keeps them all on the
    // leader's.
    int placeOf(int t, int size) const {
        const int places = omp_get_num_places();
        const bool close = kind == omp_proc_bind_close || kind == omp_proc_bind_true;
        int offset = 0;  // primary
        if (kind == omp_proc_bind_spread || (close && size > places))
            offset = static_cast<int>(static_cast<long>(t) * places / size);
        else if (close)
            offset = t;
        return (leader_place + offset) % places;
    }
};

// The threads that join the steps' teams. A step that finds them free
// borrows them; between steps they wait as the team's workers wait between
// loops (checking for a while, then asleep), so the steps of a run that
// follow each other closely find them awake, where an OpenMP region per
// step would wake the runtime's sleeping threads every time (some 100
// microseconds a step on a virtual machine), and a program that stops
// stepping soon uses no processor. Made on first use, as many as the
// largest team so far needs; joined at exit.
class Helpers {
public:
    static Helpers& shared() {
        static Helpers helpers;
        return helpers;
    }
    Helpers() = default;
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            call(0);
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Held by the step that has the helpers.
    std::mutex& use() { return use_; }

    // Helpers 1 … size - 1 become the team's workers 1 … size - 1 until
    // the team stops; the caller holds use().
    void lend(StepTeam& team, int size) {
        while (static_cast<int>(threads_.size()) < size - 1) {
            const int t = static_cast<int>(threads_.size()) + 1;
            threads_.emplace_back([this, t] { serve(t); });
        }
        team_ = &team;
        binding_ = Binding::ofLeader();
        lent_ = size - 1;
        left_.store(0, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            call(size);
        }
        if (sleeping_.load() > 0) wake_.notify_all();
    }

    // Waits until every lent helper has left the team, which has stopped.
    void takeBack() {
        auto back = [&] { return left_.load(std::memory_order_acquire) == lent_; };
        if (!spinFor(back))
            while (!back()) std::this_thread::yield();
    }

private:
    // A new call: its number and the size of the team it helps in one
    // word, so that a helper the team does not need learns it from the
    // word it was woken by (the next step may already be calling).
    void call(int size) {
        const std::uint64_t number = (calls_.load(std::memory_order_relaxed) >> 32) + 1;
        calls_.store(number << 32 | static_cast<std::uint32_t>(size));
    }

    void serve(int t) {
        in_chunk = true;
        std::uint64_t seen = 0;
        Binding bound;  // the binding this thread last took
        int bound_size = 0;
        for (;;) {
            auto called = [&] { return calls_.load(std::memory_order_acquire) != seen; };
            if (!spinFor(called)) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleeping_.fetch_add(1);
                while (!called()) wake_.wait(lock);
                sleeping_.fetch_sub(1);
            }
            seen = calls_.load(std::memory_order_acquire);
            const int size = static_cast<int>(seen & 0xffffffffu);
            if (size == 0) return;  // the program ends
            if (t < size) {
                // Rebinding only for a new leader place or team size: the
                // steps of a run keep both.
                if (binding_.binds() && !(binding_ == bound && size == bound_size)) {
                    const int place = binding_.placeOf(t, size);
                    bindToPlaces(place, place + 1);
                    bound = binding_;
                    bound_size = size;
                }
                team_->work(t);
                left_.fetch_add(1, std::memory_order_release);
            }
        }
    }

    std::mutex use_;
    std::vector<std::thread> threads_;
    // The team being helped and how many help it, written before the call.
    StepTeam* team_ = nullptr;
    // The leader's binding, which the helpers of its team follow.
    Binding binding_;
    int lent_ = 0;
    std::atomic<std::uint64_t> calls_{0};
    std::atomic<int> left_{0};
    std::atomic<int> sleeping_{0};
    std::mutex mutex_;  // guards the sleeping helpers' waits
    std::condition_variable wake_;
};

// Runs the step as the team's leader, then tells the workers to leave;
// what the step threw, or null.
std::exception_ptr lead(StepTeam& team, void (*step)(void*), void* context) {
    leading = &team;
    std::exception_ptr failure;
    try {
        step(context);
    } catch (...) {
        failure = std::current_exception();
    }
    leading = nullptr;
    team.stop();
    return failure;
}

}  // namespace

void bindToPlaces(int first, int end) {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int place = first; place < end; ++place) {
        std::vector<int> ids(static_cast<std::size_t>(std::max(0, omp_get_place_num_procs(place))));
        omp_get_place_proc_ids(place, ids.data());
        for (int id : ids)
            if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &set);
    }
    if (CPU_COUNT(&set) > 0) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
#else
    (void)first;
    (void)end;
#endif
}

StepTeam* leadingTeam() { return leading; }

bool inTeamChunk() { return in_chunk; }

int teamSize(const StepTeam& team) { return team.size(); }

void runOnTeam(StepTeam& team, int count, int threads, void (*chunk)(void*, int, int), void* body) {
    // A parallel loop inside the leader's own chunk runs on the leader alone.
    leading = nullptr;
    in_chunk = true;
    team.run(count, threads, chunk, body);
    in_chunk = false;
    leading = &team;
}

void runWithTeam(int threads, void (*step)(void*), void* context) {
    const int available = threadsAllowed();
    const int wanted = threads < available ? threads : available;
    if (leading != nullptr || in_chunk || omp_in_parallel()) {
        step(context);
        return;
    }
    if (threads < min_step_grains || wanted < min_step_team) {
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
    Helpers& helpers = Helpers::shared();
    std::unique_lock<std::mutex> borrowed(helpers.use(), std::try_to_lock);
    if (borrowed.owns_lock()) {
        team.setSize(wanted);
        helpers.lend(team, wanted);
        const std::exception_ptr failure = lead(team, step, context);
        helpers.takeBack();
        if (failure) std::rethrow_exception(failure);
        return;
    }
    // Another step has the helpers: this one makes a team of the runtime's
    // threads.
    std::exception_ptr failure;
#pragma omp parallel num_threads(wanted)
    {
        if (omp_get_thread_num() == 0) {
            team.setSize(omp_get_num_threads());
            failure = lead(team, step, context);
        } else {
            team.work(omp_get_thread_num());
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace brisel

#endif
