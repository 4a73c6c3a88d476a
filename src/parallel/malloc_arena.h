// Where the threads of the parallel loops allocate.
#pragma once

namespace brisel {

// Makes every thread allocate from one malloc arena (the main one) in the
// GNU C library, which otherwise gives each thread that allocates an arena
// of its own. The team's threads allocate little and rarely: a bin that
// grows while a thread files its band, now and then a filing's lane. But
// the blocks so allocated lie scattered over as many arenas as threads
// (and the OpenMP runtime's threads, which bin at start-up), a block freed
// on one thread goes back to the arena it came from, and each arena keeps
// its own free pieces and pages, which no other thread can use: on four
// threads that was 1.4 MB more resident memory at grid 256 than with one
// arena. A thread's small blocks still come from its own cache without a
// lock; the rare others take the main arena's lock. Call it first thing in
// main; does nothing with another C library. Not called by the library,
// which leaves the allocator of a program that embeds it alone.
void shareOneMallocArena();

}  // namespace brisel
