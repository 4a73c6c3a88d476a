#include "parallel/wait_policy.h"

#include <cstdlib>

#if defined(_OPENMP) && defined(__linux__)
#include <climits>

#include <omp.h>
#include <unistd.h>

#include "parallel/parallel.h"
#endif

namespace brisel {

#if defined(_OPENMP) && defined(__linux__)
namespace {

// With OMP_PROC_BIND or OMP_PLACES set, the runtime has bound this thread
// to its first place before main, and a new start of the program would
// inherit that one place as all the processors it may use (and put every
// thread there). So the thread goes back to the processors of all places,
// those the runtime found when it was loaded.
void leaveFirstPlace() {
    const int places = omp_get_num_places();
    if (places > 0 && omp_get_place_num() >= 0) detail::bindToPlaces(0, places);
}

}  // namespace
#endif

void preferPassiveWait(char** argv) {
#if defined(_OPENMP) && defined(__linux__)
    // GOMP_SPINCOUNT is libgomp's own spin length, KMP_BLOCKTIME the LLVM
    // runtime's: a user who set any of them has chosen.
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT") || std::getenv("KMP_BLOCKTIME")) return;
    if (argv == nullptr || argv[0] == nullptr) return;
    // The file's own path rather than /proc/self/exe, which a program that
    // runs this one under its control (valgrind) may not stand for.
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = '\0';
    if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
    leaveFirstPlace();
    execv(self, argv);
    // Only reached when the exec failed: this process keeps the runtime's
    // default wait. The variable stays set for the programs it starts.
#else
    (void)argv;
#endif
}

}  // namespace brisel
