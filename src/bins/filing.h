// What a pass files on a team for a later pass over bands of columns: the
// list cut into chunks as the particle loops cut it (each chunk on the
// thread that holds its records), the columns into bands of about equal
// weight of particles, and per chunk and band a lane of entries that the
// chunk's thread appends to in list order. The later pass then reads, for
// its band, the lanes of every chunk in chunk order: each column sees its
// entries in list order, as one thread walking the list would.
#pragma once

#include <cstddef>
#include <vector>

#include "parallel/parallel.h"

class sorter;

namespace filing {

// The chunks of a list of `count` and the bands of columns of the bins.
struct Cut : brisel::ListChunks {
    int bands = 1;
    std::vector<int> band_start, band_of_column;

    // Cuts a list of `count` as a particle loop of light iterations cuts it
    // here, and the bins' columns into as many bands (at most one a column),
    // weighed by the binning before, which a step moves little. Returns the
    // number of bands; with 1 there is one thread and nothing to file (then
    // only count, chunks and bands are set).
    int cut(const sorter& bins, int count);
    // The list's records [begin(chunk), end(chunk)) are chunk's.
    int lanes() const { return chunks * bands; }
};

// The lanes of a filing, lane chunk * bands + band, each on a cache line of
// its own so that the chunks' threads do not share one.
//
// ready() gives each lane room for a little more than it held the last
// time, allocated on the calling thread (the leader), and takes back room
// far beyond that: a step moves few particles from one band to another, so
// the threads that file rarely grow a lane, and a lane is not left with
// the slack of a vector grown by doubling (which made the lanes of a team
// take two to three times the entries they held).
template <class Entry>
class Lanes {
public:
    void ready(int count) {
        lanes_.resize(static_cast<std::size_t>(count));
        for (Lane& lane : lanes_) {
            std::vector<Entry>& entries = lane.entries;
            const std::size_t held = entries.size();
            const std::size_t room = held + held / 16 + 16;
            if (entries.capacity() < room || entries.capacity() > room + room / 4) {
                std::vector<Entry> fresh;
                fresh.reserve(room);
                entries.swap(fresh);
            } else {
                entries.clear();
            }
        }
    }
    std::vector<Entry>& operator[](std::size_t lane) { return lanes_[lane].entries; }
    const std::vector<Entry>& operator[](std::size_t lane) const { return lanes_[lane].entries; }
    // Lane (chunk, band) of `cut`.
    std::vector<Entry>& of(const Cut& cut, int chunk, int band) {
        return lanes_[static_cast<std::size_t>(chunk) * cut.bands + band].entries;
    }
    const std::vector<Entry>& of(const Cut& cut, int chunk, int band) const {
        return lanes_[static_cast<std::size_t>(chunk) * cut.bands + band].entries;
    }

private:
    struct alignas(64) Lane {
        std::vector<Entry> entries;
    };
    std::vector<Lane> lanes_;
};

}  // namespace filing
