// Lists the indices of [0, count) that pass a test, in index order, with
// the threads a particle loop of the same count and grain would take: one
// loop counts every chunk's kept indices, the chunks' first slots follow
// from those counts, and a second loop, cut the same way, hands each kept
// index its slot. So each thread tests and copies the elements (say,
// particle records) it works on in the particle loops around it, and the
// slots are exactly those a serial walk would give.
#pragma once

#include <vector>

#include "parallel/parallel.h"

namespace brisel {

// keep(k) decides whether index k is listed (called once or twice per
// index, so it must give the same answer both times); place(k, slot) gets every kept k
// with its slot, 0, 1, ... in index order. `chunk_kept` is the caller's
// scratch. Returns the number of kept indices.
template <class Keep, class Place>
int parallel_compact(int count, int grain, std::vector<int>& chunk_kept, Keep&& keep, Place&& place) {
    const int chunks = parallel_threads(count, grain);
    if (chunks == 1) {
        // One thread: one walk.
        int slot = 0;
        for (int k = 0; k < count; ++k)
            if (keep(k)) place(k, slot++);
        return slot;
    }
    const ListChunks cut(count, chunks);
    chunk_kept.assign(static_cast<std::size_t>(chunks) + 1, 0);
    parallel_for(chunks, [&](int c) {
        const int begin = cut.begin(c), end = cut.end(c);
        int kept = 0;
        for (int k = begin; k < end; ++k) kept += keep(k) ? 1 : 0;
        chunk_kept[c + 1] = kept;
    }, 1);
    for (int c = 0; c < chunks; ++c) chunk_kept[c + 1] += chunk_kept[c];
    parallel_for(chunks, [&](int c) {
        const int begin = cut.begin(c), end = cut.end(c);
        int slot = chunk_kept[c];
        for (int k = begin; k < end; ++k)
            if (keep(k)) place(k, slot++);
    }, 1);
    return chunk_kept[chunks];
}

}  // namespace brisel
