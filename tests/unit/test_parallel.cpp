// The parallel loop and the team a step keeps for its loops: every index is
// run exactly once, each chunk whole on one of the team's threads, whether
// the team's threads were checking for work, asleep or late, and a step on
// many threads ends where it ends on one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

#include "sim/flip2d.h"
#include "parallel/parallel.h"
#include "sim/world.h"
#include "support/world_support.h"
#include "legacy/default_world.h"
#include "transfer/advection.h"

namespace {

using brisel::test::setThreads;

// Iterations (at grain 1) of a step that takes a team: the threads set
// decide its size.
constexpr int team_grains = brisel::min_step_grains;

// Restores the thread count a test found.
class Parallel : public ::testing::Test {
protected:
    void SetUp() override { saved_ = brisel::test::maxThreads(); }
    void TearDown() override { setThreads(saved_); }

private:
    int saved_ = 1;
};

// How often each index of [0, count) was run.
std::vector<int> hitsOf(int count, int grain) {
    std::vector<int> hits(static_cast<std::size_t>(count), 0);
    brisel::parallel_for(count, [&](int k) { ++hits[k]; }, grain);
    return hits;
}

TEST_F(Parallel, EveryIndexRunsOnceInAndOutOfATeam) {
    setThreads(4);
    struct Case {
        int count, grain;
    };
    // Empty, fewer iterations than threads, uneven chunks, one past a grain,
    // and large loops.
    const Case cases[] = {{0, 1}, {1, 1}, {3, 1}, {7, 2}, {100, 256}, {4097, 4096}, {20000, 512}, {20001, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << ", grain " << c.grain);
        const std::vector<int> once(static_cast<std::size_t>(c.count), 1);
        EXPECT_EQ(hitsOf(c.count, c.grain), once);
        std::vector<int> in_team;
        brisel::with_step_team(team_grains, 1, [&] { in_team = hitsOf(c.count, c.grain); });
        EXPECT_EQ(in_team, once);
    }
}

#ifdef _OPENMP
// A chunk of a loop runs whole on one thread, the first on the thread that
// runs the step (the others on the team's workers, unless the caller took
// one over from a worker that had not started).
TEST_F(Parallel, ChunksRunWholeOnOneThread) {
    setThreads(4);
    std::vector<std::thread::id> ran(8);
    const std::thread::id caller = std::this_thread::get_id();
    brisel::with_step_team(team_grains, 1, [&] { brisel::parallel_for(8, [&](int k) { ran[k] = std::this_thread::get_id(); }, 1); });
    EXPECT_EQ(ran[0], caller);
    for (int k = 0; k < 8; k += 2) EXPECT_EQ(ran[k], ran[k + 1]) << "chunk " << k / 2;
}

// Many short loops, some right after pauses long enough for the workers to
// fall asleep, so that the caller takes over chunks whose workers are late
// while the workers race it for them: every index still runs exactly once.
TEST_F(Parallel, ChunksTakenOverFromLateWorkersRunOnce) {
    setThreads(4);
    int wrong = 0;
    brisel::with_step_team(team_grains, 1, [&] {
        for (int round = 0; round < 3000; ++round) {
            if (round % 10 == 9) std::this_thread::sleep_for(std::chrono::microseconds(400));
            const int count = 4 + round % 29;
            const std::vector<int> hits = hitsOf(count, 1);
            for (int h : hits) wrong += h != 1;
        }
    });
    EXPECT_EQ(wrong, 0);
}
#endif

#ifdef _OPENMP
// A step whose loops hold only a few grains of work keeps them all on the
// calling thread, however many threads the runtime offers; one with enough
// work takes as many threads as it is allowed, from min_step_team on.
TEST_F(Parallel, SmallStepsRunOnTheCallingThread) {
    const std::thread::id caller = std::this_thread::get_id();
    struct Case {
        int allowed, grains, team;
    };
    const Case cases[] = {
        {8, 1, 1},
        {8, brisel::min_step_grains - 1, 1},
        {8, brisel::min_step_grains, brisel::min_step_grains},
        {8, 64, 8},
        {brisel::min_step_team, brisel::min_step_grains - 1, 1},
        {brisel::min_step_team, brisel::min_step_grains, brisel::min_step_team},
        {3, 64, 3},
        {brisel::min_step_team - 1, 64, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.allowed << " threads allowed, " << c.grains << " grains");
        setThreads(c.allowed);
        std::vector<std::thread::id> ran(64);
        int loop_threads = 0;
        brisel::with_step_team(c.grains * 512, 512, [&] {
            loop_threads = brisel::parallel_threads(64, 1);
            brisel::parallel_for(64, [&](int k) { ran[k] = std::this_thread::get_id(); }, 1);
        });
        const std::set<std::thread::id> threads(ran.begin(), ran.end());
        // OMP_THREAD_LIMIT bounds the team too.
        const int limit = omp_get_thread_limit();
        const int team = c.team <= limit ? c.team : limit >= brisel::min_step_team ? limit : 1;
        EXPECT_EQ(loop_threads, team);
        if (team == 1)
            EXPECT_EQ(threads, std::set<std::thread::id>{caller});
        else
            EXPECT_LE(threads.size(), static_cast<std::size_t>(team));
    }
}
#endif

#if defined(_OPENMP) && defined(__linux__)
// The processors each thread of this process may run on.
std::vector<std::set<int>> threadProcessors() {
    std::vector<std::set<int>> all;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(std::stoi(task.path().filename().string()), sizeof set, &set) != 0) continue;
        std::set<int> ids;
        for (int id = 0; id < CPU_SETSIZE; ++id)
            if (CPU_ISSET(id, &set)) ids.insert(id);
        all.push_back(ids);
    }
    return all;
}

std::set<int> placeProcessors(int place) {
    std::vector<int> ids(static_cast<std::size_t>(omp_get_place_num_procs(place)));
    omp_get_place_proc_ids(place, ids.data());
    return {ids.begin(), ids.end()};
}

// Under OMP_PROC_BIND the team's helper threads take the places OpenMP
// gives the threads of a team of its own, beside the leader's (the runtime
// binds the leader to the first place). They used to inherit the leader's
// one place, and before that the program's new start (for the passive wait)
// left it a single place in all: every thread of a team ran on one
// processor. script.omp_binding runs this with the binding set.
TEST_F(Parallel, HelpersTakeThePlacesOfTheRuntimesBinding) {
    const omp_proc_bind_t kind = omp_get_proc_bind();
    if (kind == omp_proc_bind_false) {
        GTEST_SKIP() << "no OMP_PROC_BIND (script.omp_binding sets it)";
    }
    ASSERT_GE(omp_get_num_places(), 2) << "the program can use only the processors of one place";
    ASSERT_EQ(omp_get_place_num(), 0);
    setThreads(4);
    brisel::with_step_team(team_grains, 1, [] { hitsOf(1000, 1); });
    // Every helper has taken its place before the step returns. The
    // places of threads 1 … 3 of a team of 4, which close and spread both
    // spread over the first places when there are fewer than four.
    const int places = omp_get_num_places();
    const auto threads = threadProcessors();
    const auto bound_to = [&](int place) {
        return std::count(threads.begin(), threads.end(), placeProcessors(place));
    };
    const std::set<int> wanted_places = kind == omp_proc_bind_spread || places < 4
                                            ? std::set<int>{1 * places / 4, 2 * places / 4, 3 * places / 4}
                                            : std::set<int>{1, 2, 3};
    for (int place : wanted_places) {
        if (place > 0) {
            EXPECT_GE(bound_to(place), 1) << "no thread on place " << place;
        }
    }
    EXPECT_GE(bound_to(0), 1) << "the leader is not on the first place";
}
#endif

#ifdef _OPENMP
// OMP_THREAD_LIMIT bounds a step's team as it bounds the runtime's own
// teams, whatever thread count is asked for. script.omp_binding runs this
// with a limit.
TEST_F(Parallel, TeamsKeepToTheThreadLimit) {
    const int limit = omp_get_thread_limit();
    if (limit > 64) {
        GTEST_SKIP() << "no OMP_THREAD_LIMIT (script.omp_binding sets one)";
    }
    setThreads(limit + 3);
    int team = 0;
    std::set<std::thread::id> threads;
    std::vector<std::thread::id> ran(1000);
    brisel::with_step_team(64 * 512, 512, [&] {
        team = brisel::parallel_threads(1000, 1);
        brisel::parallel_for(1000, [&](int k) { ran[k] = std::this_thread::get_id(); }, 1);
    });
    threads.insert(ran.begin(), ran.end());
    EXPECT_EQ(team, limit >= brisel::min_step_team ? limit : 1);
    EXPECT_LE(threads.size(), static_cast<std::size_t>(limit));
    EXPECT_LE(brisel::parallel_threads(1000, 1), limit) << "outside a step";
}
#endif

// Between loops the step may run serially for longer than the threads keep
// checking for work; the next loop must wake them. A lost wake-up hangs.
TEST_F(Parallel, LoopsAfterLongSerialStretchesComplete) {
    setThreads(4);
    std::vector<int> totals;
    brisel::with_step_team(team_grains, 1, [&] {
        for (int round = 0; round < 20; ++round) {
            if (round % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(3));
            const std::vector<int> hits = hitsOf(1000 + round, 1);
            int total = 0;
            for (int h : hits) total += h;
            totals.push_back(total - round);
        }
    });
    EXPECT_EQ(totals, std::vector<int>(20, 1000));
}

// After a step the team's threads soon sleep (the helpers after a short
// wait, the runtime's under the program's passive wait): a program that has
// stopped stepping uses no processor time while it waits, however long.
// Four threads checking for work all through the pause would use four
// times the pause.
TEST_F(Parallel, NoThreadKeepsWorkingAfterAStep) {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    if (policy == nullptr || std::string(policy) != "passive" || std::getenv("GOMP_SPINCOUNT") != nullptr)
        GTEST_SKIP() << "the runtime was told to keep its threads awake";
    setThreads(4);
    std::vector<int> hits;
    brisel::with_step_team(team_grains, 1, [&] { hits = hitsOf(100000, 1); });
    const std::clock_t before = std::clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double used = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
    EXPECT_EQ(hits, std::vector<int>(100000, 1));
    EXPECT_LT(used, 0.05) << "processor seconds used during a 0.3 s pause";
}

// A loop inside an iteration, and a step inside a step, run where they are
// called.
TEST_F(Parallel, NestedLoopsAndTeamsRunInPlace) {
    setThreads(4);
    const int n = 64;
    std::vector<int> hits(n * n, 0);
    int inner_steps = 0;
    brisel::with_step_team(team_grains, 1, [&] {
        brisel::parallel_for(n, [&](int i) { brisel::parallel_for(n, [&](int j) { ++hits[i * n + j]; }, 1); }, 1);
        brisel::with_step_team(team_grains, 1, [&] { ++inner_steps; });
    });
    EXPECT_EQ(hits, std::vector<int>(n * n, 1));
    EXPECT_EQ(inner_steps, 1);
}

// A step that throws lets its team go and passes the exception on; the next
// step gets a working team.
TEST_F(Parallel, AFailedStepLeavesNoTeamBehind) {
    setThreads(4);
    EXPECT_THROW(brisel::with_step_team(team_grains, 1,
                                        [] {
                                            hitsOf(100, 1);
                                            throw std::runtime_error("step failed");
                                        }),
                 std::runtime_error);
    std::vector<int> hits;
    brisel::with_step_team(team_grains, 1, [&] { hits = hitsOf(100, 1); });
    EXPECT_EQ(hits, std::vector<int>(100, 1));
}

// Two threads of the caller's, each stepping with a team of its own.
TEST_F(Parallel, TwoCallersEachWithATeam) {
    std::vector<int> a, b;
    auto run = [](std::vector<int>& out) {
        setThreads(4);
        brisel::with_step_team(team_grains, 1, [&] {
            for (int round = 0; round < 50; ++round) out = hitsOf(3000, 1);
        });
    };
    std::thread other([&] { run(b); });
    run(a);
    other.join();
    EXPECT_EQ(a, std::vector<int>(3000, 1));
    EXPECT_EQ(b, std::vector<int>(3000, 1));
}

// A fine world, where the loops of the step do run on several threads and
// the pressure is solved with the multigrid cycle, steps to the same bits on
// four and on six threads as on one, with every pass on: the correction
// takes its random numbers in the order one thread takes them (the push
// makes coincident pairs, which take them).
TEST_F(Parallel, FineWorldStepsToTheSameBitsOnManyThreads) {
    auto run = [](int threads) {
        setThreads(threads);
        brisel::World w(96);
        w.splitting = 1;
        flip2d::init(w);
        brisel::test::runSteps(w, 1, 60, {{5, 0.2f, 0.15f, 0.05f, 0.05f}});
        return brisel::test::stateBits(w);
    };
    const std::vector<std::uint32_t> one = run(1);
    EXPECT_TRUE(run(4) == one);
    EXPECT_TRUE(run(6) == one);
}

// A stage observer that only watches (the benchmark's clock) leaves a
// team's step as it runs without one: the velocity update files the bins
// that the push out of the walls starts from. One that may change the
// particles between the stages turns that filing off. Either way the run
// gives the bits of a run without an observer.
TEST_F(Parallel, AWatchingStageObserverKeepsTheTeamsFilings) {
    struct Seen {
        brisel::World* world = nullptr;
        int updates = 0, filed = 0;
    };
    const auto run = [](int observer, Seen& seen) {  // observer: 0 none, 1 watching, 2 may change
        setThreads(4);
        brisel::World w(96);
        flip2d::init(w);
        seen.world = &w;
        if (observer != 0) {
            w.stage_context = &seen;
            w.stage_hook_watches_only = observer == 1;
            w.stage_hook = [](const char* stage, void* context) {
                if (stage == nullptr || std::string(stage) != "g2p") return;
                Seen& s = *static_cast<Seen*>(context);
                ++s.updates;
                s.filed += s.world->scratch.get<MoveFiling>().ready ? 1 : 0;
            };
        }
        brisel::test::runSteps(w, 1, 30, {{5, 0.2f, 0.15f, 0.05f, 0.05f}});
        return brisel::test::stateBits(w);
    };
    Seen none, watching, changing;
    const std::vector<std::uint32_t> unobserved = run(0, none);
    EXPECT_TRUE(run(1, watching) == unobserved);
    EXPECT_TRUE(run(2, changing) == unobserved);
    EXPECT_GE(watching.updates, 30);
#ifdef _OPENMP
    EXPECT_EQ(watching.filed, watching.updates);  // on a team of four
#endif
    EXPECT_EQ(changing.updates, watching.updates);
    EXPECT_EQ(changing.filed, 0);
}

}  // namespace
