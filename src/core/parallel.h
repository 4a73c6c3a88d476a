// The one parallel-loop pattern of the program: the index range is cut into
// contiguous chunks of ceil(count / threads) iterations, one chunk per
// thread, and the loop ends before the next statement. An iteration writes
// only its own particle, face or cell and reads only what no iteration of the
// same loop writes. Built without OpenMP, the loop runs in index order on one
// thread.
#pragma once

#ifdef _OPENMP
#include <omp.h>
#endif

namespace brisel {

template <class Body>
void parallel_for(int count, Body&& body) {
#ifdef _OPENMP
    if (count > 1 && omp_get_max_threads() > 1) {
#pragma omp parallel
        {
            const int threads = omp_get_num_threads();
            const int chunk = (count + threads - 1) / threads;
            const int begin = omp_get_thread_num() * chunk;
            const int end = begin + chunk < count ? begin + chunk : count;
            for (int k = begin; k < end; ++k) body(k);
        }
        return;
    }
#endif
    for (int k = 0; k < count; ++k) body(k);
}

}  // namespace brisel
