// How the threads of the parallel loops wait between loops.
#pragma once

namespace brisel {

// Makes the OpenMP threads sleep, rather than spin, while they wait for the
// next parallel loop, unless the user chose a waiting behaviour through the
// environment (OMP_WAIT_POLICY, GOMP_SPINCOUNT or KMP_BLOCKTIME).
//
// A step runs a few dozen short loops with serial work between them. With
// the runtime's default wait (GNU libgomp spins some 300,000 rounds, about
// a millisecond, before it sleeps) every thread of the team burns a whole
// processor between loops, which costs a lone run little but makes several
// runs on one machine, or a run beside other work, ten times slower.
// Within a frame step the loops share one team whose threads check for
// their next loop for a bounded time (brisel::with_step_team); this wait
// is what they fall back to between steps, when the program is idle.
//
// The runtime reads the environment once, when it is loaded, before main
// runs. So when the variable has to be set, the program sets it and starts
// itself again in the same process (exec of its own file, with the same
// arguments); the second start sees the variable and goes on. Call it first
// thing in main, before any other work. Does nothing in a build without
// OpenMP, or where the program's own file cannot be found (then the run
// goes on with the runtime's default).
void preferPassiveWait(char** argv);

}  // namespace brisel
