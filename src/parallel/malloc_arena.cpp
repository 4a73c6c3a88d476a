/*
 * Caps glibc's arena count through mallopt; where M_ARENA_MAX is undefined, the function does
 * nothing.
 */
#include "parallel/malloc_arena.h"

#include <cstdlib>  // defines __GLIBC__ there

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brisel {

void shareOneMallocArena() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace brisel
