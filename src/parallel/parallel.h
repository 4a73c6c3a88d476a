// The one parallel-loop pattern of the program: the index range is cut into
// contiguous chunks of ceil(count / threads) iterations, one chunk per
// thread, and the loop ends before the next statement. An iteration writes
// only its own particle, face or cell and reads only what no iteration of the
// same loop writes. Built without OpenMP, the loop runs in index order on one
// thread.
//
// A thread is only worth waking for a few hundred iterations: the loops of a
// step are short (a few thousand particles or faces at most), and on a busy
// machine every extra thread is one more that the join may wait for. So a
// loop uses at most one thread per `grain` iterations.
#pragma once

#include <type_traits>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace brisel {

constexpr int default_grain = 256;

// Grains by the cost of one iteration, so that every thread of a team gets
// some 50 us of work or more: a neighbour walk over a few dozen particles
// (about 0.1 us), a shape fit (about 1 us), or a few operations on one
// particle or face (about 0.01-0.05 us, counting the cache lines it fetches
// from the thread that wrote them last), which only pays for threads in
// populations larger than the scene's. Measured on a 15-processor virtual
// machine whose processors pass a cache line in 100-350 ns: teams of 2 for
// the scene's largest loops gain a little, larger teams lose (every serial
// pass after a loop fetches what the other threads wrote); at grid 128 a
// light grain of 1024 made the step on 8 threads 1.6 times faster than
// 4096 did, with no change at grid 256.
constexpr int walk_grain = 512;
constexpr int fit_grain = 100;
constexpr int light_grain = 1024;

// A list of `count` cut into `chunks` runs of one length (the last ones
// shorter, or empty), as a team loop over the particle list with one
// iteration a chunk cuts it: run c is [begin(c), end(c)). Passes that work
// a chunk at a time (and the filings a later pass reads) cut the list this
// way, so that a chunk's records stay with the thread that holds them.
struct ListChunks {
    int count = 0, chunks = 1, per_chunk = 0;
    ListChunks() = default;
    ListChunks(int count_, int chunks_) : count(count_), chunks(chunks_), per_chunk((count_ + chunks_ - 1) / chunks_) {}
    int begin(int chunk) const { return chunk * per_chunk; }
    int end(int chunk) const { return begin(chunk) + per_chunk < count ? begin(chunk) + per_chunk : count; }
};

// Rows per iteration's worth for a loop over the rows of an n x n grid of
// light cells: a row goes to a thread of its own only with light_grain cells
// in it, so at the scene's 40 x 40 such loops stay on one thread.
inline int row_grain(int n) { return n >= light_grain ? 1 : light_grain / n; }

namespace detail {

class StepTeam;

// The team the calling thread leads while it runs a step, or null (no
// team, a worker of one, or a loop of the team already under way).
StepTeam* leadingTeam();
// True on a thread that runs a chunk of a team's loop: loops and steps
// started there run in place, as inside a parallel region.
bool inTeamChunk();
int teamSize(const StepTeam& team);
// Cuts [0, count) into `threads` chunks as parallel_for does and runs chunk
// t on the team's thread t (the leader takes chunk 0), then waits for all.
void runOnTeam(StepTeam& team, int count, int threads, void (*chunk)(void* body, int begin, int end), void* body);
void runWithTeam(int threads, void (*step)(void* context), void* context);

#ifdef _OPENMP
// Binds the calling thread to the processors of OpenMP's places [first,
// end) (on Linux; elsewhere it does nothing).
void bindToPlaces(int first, int end);

// The most threads a loop or a step's team may use: the runtime's thread
// count, within OMP_THREAD_LIMIT, which the runtime enforces on its own
// teams but not on the helper threads a step's team borrows.
inline int threadsAllowed() {
    const int threads = omp_get_max_threads(), limit = omp_get_thread_limit();
    return threads < limit ? threads : limit;
}
#endif

template <class Body>
void runChunk(void* body, int begin, int end) {
    Body& b = *static_cast<Body*>(body);
    for (int k = begin; k < end; ++k) b(k);
}

}  // namespace detail

template <class Body>
void parallel_for(int count, Body&& body, int grain = default_grain) {
#ifdef _OPENMP
    const int wanted = (count + grain - 1) / grain;
    if (detail::StepTeam* resident = detail::leadingTeam()) {
        const int available = detail::teamSize(*resident);
        const int team = wanted < available ? wanted : available;
        if (team > 1) {
            using Plain = std::remove_reference_t<Body>;
            detail::runOnTeam(*resident, count, team, &detail::runChunk<Plain>,
                              const_cast<void*>(static_cast<const void*>(&body)));
            return;
        }
    } else {
        const int available = omp_in_parallel() || detail::inTeamChunk() ? 1 : detail::threadsAllowed();
        const int team = wanted < available ? wanted : available;
        if (team > 1) {
#pragma omp parallel num_threads(team)
            {
                const int threads = omp_get_num_threads();
                const int chunk = (count + threads - 1) / threads;
                const int begin = omp_get_thread_num() * chunk;
                const int end = begin + chunk < count ? begin + chunk : count;
                for (int k = begin; k < end; ++k) body(k);
            }
            return;
        }
    }
#else
    (void)grain;
#endif
    for (int k = 0; k < count; ++k) body(k);
}

// When a step takes a team. Its largest loops must hold at least
// min_step_grains grains of work (more than 2,560 particles at walk_grain):
// the default grid's step (some 900 particles) runs all its loops on its own
// thread, since a team of two made it 1.5 times slower, with free processors
// as on a busy machine (its loops last a few microseconds, and each hands its
// particles' cache lines between processors), and so does grid 64's (some
// 2,300), which took 1.08 of one thread's time on two threads and 0.97 on
// four with free processors, and far longer on a busy machine. A larger
// step takes as many threads as it is allowed, from min_step_team on: with
// free processors two threads took 0.94 of one thread's time at grid 80,
// 0.87 at 128 and 0.70 at 256, four 0.77, 0.68 and 0.57 (whole runs from
// the start of the dam break), and many machines have no more than two to
// four processors.
constexpr int min_step_grains = 6;
constexpr int min_step_team = 2;

// Runs step() (a whole frame step) with one team of threads kept for all of
// its parallel loops, as many threads as its largest loop, of `iterations`
// iterations at `grain`, can use (at most the runtime's thread count).
// Waking sleeping threads for every loop costs more than most loops of a
// step hold; inside the team a thread waits for its next loop by checking
// for a while (a bound well above the serial gaps of a step) and only then
// sleeps. The team's threads are the program's own helper threads, which
// wait between steps in the same way, so steps that follow each other
// closely do not wake them each time, and an idle program burns no
// processor; a step that finds them helping another step takes the
// runtime's threads instead. Below min_step_grains grains of work, with
// fewer than min_step_team threads allowed, in a build without OpenMP, or
// when already inside a team or a parallel region, step() runs on the
// calling thread alone.
template <class Step>
void with_step_team(int iterations, int grain, Step&& step) {
#ifdef _OPENMP
    using Plain = std::remove_reference_t<Step>;
    detail::runWithTeam((iterations + grain - 1) / grain, [](void* context) { (*static_cast<Plain*>(context))(); },
                        const_cast<void*>(static_cast<const void*>(&step)));
#else
    (void)iterations;
    (void)grain;
    step();
#endif
}

}  // namespace brisel

namespace brisel {

// How many threads parallel_for(count, body, grain) runs on when called
// here and now; 1 without OpenMP.
inline int parallel_threads(int count, int grain) {
#ifdef _OPENMP
    const int wanted = (count + grain - 1) / grain;
    int available;
    if (detail::StepTeam* resident = detail::leadingTeam())
        available = detail::teamSize(*resident);
    else
        available = omp_in_parallel() || detail::inTeamChunk() ? 1 : detail::threadsAllowed();
    const int team = wanted < available ? wanted : available;
    return team > 1 ? team : 1;
#else
    (void)count;
    (void)grain;
    return 1;
#endif
}

}  // namespace brisel
