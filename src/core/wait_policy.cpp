#include "core/wait_policy.h"

#include <cstdlib>

#if defined(_OPENMP) && defined(__linux__)
#include <unistd.h>
#endif

namespace brisel {

void preferPassiveWait(char** argv) {
#if defined(_OPENMP) && defined(__linux__)
    // GOMP_SPINCOUNT is libgomp's own spin length, KMP_BLOCKTIME the LLVM
    // runtime's: a user who set any of them has chosen.
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT") || std::getenv("KMP_BLOCKTIME")) return;
    if (argv == nullptr || argv[0] == nullptr) return;
    if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
    execv("/proc/self/exe", argv);
    // Only reached when the exec failed: this process keeps the runtime's
    // default wait. The variable stays set for the programs it starts.
#else
    (void)argv;
#endif
}

}  // namespace brisel
