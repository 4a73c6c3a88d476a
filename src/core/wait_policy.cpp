#include "core/wait_policy.h"

#include <cstdlib>

#if defined(_OPENMP) && defined(__linux__)
#include <climits>

#include <unistd.h>
#endif

namespace brisel {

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
    execv(self, argv);
    // Only reached when the exec failed: this process keeps the runtime's
    // default wait. The variable stays set for the programs it starts.
#else
    (void)argv;
#endif
}

}  // namespace brisel
