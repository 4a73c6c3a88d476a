// Spatial bins: a uniform grid of cells over the unit square, each holding
// the particles whose binned coordinate falls into it. Every neighbour
// search goes through here. The bins hold non-owning pointers that are valid
// until the next pass that creates or deletes particles; such passes re-bin
// before the next query.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "bins/filing.h"
#include "parallel/parallel.h"
#include "sim/particle.h"

// The cells of a block query cut to an n x n grid, both ends inclusive; the
// block is empty when x0 > x1 or y0 > y1. The one place where query ranges
// meet the grid's edges.
struct CellBlock {
    int x0, x1, y0, y1;

    // Cells x0 … x1 by y0 … y1, cut to the grid.
    static CellBlock cut(int n, int x0, int x1, int y0, int y1) {
        return {std::max(0, x0), std::min(n - 1, x1), std::max(0, y0), std::min(n - 1, y1)};
    }
    // The (2w+1) x (2h+1) cells centred on cell (i, j).
    static CellBlock aroundCell(int n, int i, int j, int w, int h) { return cut(n, i - w, i + w, j - h, j + h); }
    // The 2w x 2h cells around grid node (i, j): cells i-w … i+w-1 and
    // j-h … j+h-1.
    static CellBlock aroundNode(int n, int i, int j, int w, int h) {
        return cut(n, i - w, i + w - 1, j - h, j + h - 1);
    }
};

class sorter {
public:
    using list = std::vector<_particle*>;

    explicit sorter(int n);
    ~sorter();
    // The bins own their cell lists.
    sorter(const sorter&) = delete;
    sorter& operator=(const sorter&) = delete;

    // Replaces the contents of every bin. mode 0 bins by `pos`, any other
    // mode by `avg_pos`. Bins keep their capacity, so re-binning a steady
    // population does not allocate. With key_walls (mode 0 only) it also
    // takes the walls' key (wallKey()), which costs a few dozen operations
    // a wall particle, so only the pass that reads the key asks for it.
    void sort(const std::vector<_particle*>& particles, int mode, bool key_walls = false);

    // A binning by position whose first pass a loop of the caller's makes:
    // on several threads sort() first files every particle's bin by chunk
    // of the list and band of columns, one pass over the records, and a
    // loop over the same chunks of the list that has just moved the
    // particles can file them while it holds their records (a pass over
    // the records fewer). beginFiling(filing, count) readies `filing` for a
    // list of `count` and says how many chunks sort() would cut it into
    // (1: sort() bins on one thread, and nothing is to be filed); the loop
    // cuts the list into that many chunks as the particle loops do and
    // calls file(filing, chunk, k, particles[k]) for each particle k of its
    // chunk in list order, from the thread of that chunk, after its last
    // move; then sortFiled(particles, filing), with the same list, gives the
    // bins sort(particles, 0) gives.
    struct Filing;
    int beginFiling(Filing& filing, int count) const;
    inline void file(Filing& filing, int chunk, int k, const _particle* q) const;
    void sortFiled(const std::vector<_particle*>& particles, Filing& filing);

    // Bins a few records by position, as sort(particles, 0) does, for bins
    // of a fine grid that only this call fills: emptying first only the
    // bins named in `filled` (those it filled last time; every other bin
    // must be empty), it leaves there the bins it fills now. Clearing every
    // bin of a fine grid costs far more than binning a dozen records.
    void sortFew(const std::vector<_particle*>& particles, std::vector<int>& filled);

    // Passes that add or remove records but move none keep the bins of the
    // last sort(particles, 0) current instead of binning the whole list
    // again. Each bin lists its particles in list order, so a record
    // appended to the list goes to the end of its bin, and a record erased
    // from the list (the rest keeping their order) leaves its bin with the
    // rest in order: either way the bins are exactly those a new sort gives.
    //
    // Files particles[from …], appended since the bins were made from the
    // first `from` (by position, and none of them moved since); bins made
    // otherwise are made anew from the whole list.
    void append(const std::vector<_particle*>& particles, std::size_t from);
    // Takes the records of `gone` out of the bins of the last binning by
    // position, before they leave the list. False when that is not what the
    // bins hold (another mode, or a record not in the bin of its position):
    // then the caller must sort the list that remains.
    bool forget(const std::vector<_particle*>& gone);
    // Moves a record that has left cell (i, j) of the last binning by
    // position into the bin of where it is now, between the records that
    // joined the world before and after it. That is where a new sort puts
    // it while the list is in the order the particles joined (as the
    // world's list always is: seeding appends, removal keeps the order);
    // the caller checks that the list is. False when the bins hold no such
    // binning or the record is not in bin (i, j): then the caller must sort.
    bool refile(_particle* q, int i, int j);

    // Files particles[k] in bin bin_of[k] (i * n + j, each below n * n),
    // in list order, wherever it is now: the bins as a saved world held
    // them between two steps. They count as a binning by position, as they
    // did there: the correction moves the particles after the advection
    // has binned them, and nothing bins them again before the next step,
    // so a push between steps finds the particles where the advection left
    // them.
    void restore(const std::vector<_particle*>& particles, const std::vector<std::uint32_t>& bin_of);

    // Particles of the (2w+1) x (2h+1) cells centred on cell (i, j), cells
    // outside the grid skipped; x ascending (outer), y ascending (inner),
    // bin order within a cell. The first form fills a buffer the caller owns
    // (cleared first), so hot loops query without allocating.
    void getNeigboringParticles_cell(int i, int j, int w, int h, list& out) const;
    list getNeigboringParticles_cell(int i, int j, int w, int h) const;

    // Same with half-open ranges: the 2w x 2h cells around grid node (i, j),
    // i.e. cells i-w … i+w-1 and j-h … j+h-1.
    void getNeigboringParticles_wall(int i, int j, int w, int h, list& out) const;
    list getNeigboringParticles_wall(int i, int j, int w, int h) const;

    // Calls visit(q) for every particle the query of the same name would
    // return, in the same order, without copying pointers into a list. If
    // visit returns bool, true ends the walk early.
    template <class Visit>
    void visitNeigboringParticles_cell(int i, int j, int w, int h, Visit&& visit) const {
        visitBlock(CellBlock::aroundCell(n, i, j, w, h), visit);
    }
    template <class Visit>
    void visitNeigboringParticles_wall(int i, int j, int w, int h, Visit&& visit) const {
        visitBlock(CellBlock::aroundNode(n, i, j, w, h), visit);
    }

    // Fills all n x n flags of A from the bins: WALL where a wall particle
    // is binned, FLUID where the binned mass exceeds 0.4 / x^2, AIR elsewhere.
    // With L, the same walk writes levelsets(L, x) too.
    void markWater(char** A, float x, float** L = nullptr) const;
    // What markWater and levelsets make of one bin, at the threshold
    // liquidThreshold(x): the cell's flag and its liquid value, from one
    // walk over its particles (their masses summed in float in bin order).
    static double liquidThreshold(float x);
    static void classify(const list& bin, double threshold, char& flag, float& value);
    // Liquid value of cell (i, j): 1.0 with a wall particle, otherwise
    // 0.4 / x^2 minus the binned mass (negative exactly in FLUID cells).
    float levelset(int i, int j, float x) const;
    // levelset(i, j, x) of all n x n cells into L[i][j], in one pass.
    void levelsets(float** L, float x) const;

    // Bin index along one axis of a coordinate: the product in float, the
    // clamp to [0, n-1], then truncated. NaN lands in cell n-1: std::min
    // returns its first argument when the comparison with NaN is false.
    // Inline, since every neighbour query starts with it. The clamp is in
    // float: n - 1 is a float exactly, and widening to double changes no
    // comparison, so it is the clamp in double without the conversions.
    int cellIndex(float coord) const { return cellIndex(n, coord); }
    // The same on an n x n grid, for loops that keep n in a local.
    static int cellIndex(int n, float coord) {
        const float scaled = coord * n;
        const float upper = std::min(static_cast<float>(n - 1), scaled);
        return static_cast<int>(std::max(0.0f, upper));
    }

    // Where each of `bands` bands of columns starts, starts[bands] = n: cut
    // so that the bands hold about equal weights of particles (below),
    // every band at least one column wide (bands <= n). The liquid of a scene
    // fills a few columns far more than the rest, and a pass cut into bands
    // of equal width waits for the band that holds most of it. Where the
    // cuts fall never changes a result of the passes that use them. Not
    // for use inside a parallel loop (it may count the bins first).
    void bandStarts(int bands, std::vector<int>& starts) const;

    // What the last sort by position with key_walls found of the wall
    // particles, which no pass moves: their number and two hashes of their
    // positions and normals in list order (each a polynomial in the walls'
    // values, so cutting the list into chunks does not change it). Equal
    // keys, the same walls in the same bins in the same order, so a pass
    // may keep what it copied of them. Not valid after any other binning.
    struct WallKey {
        std::uint64_t a = 0, b = 0;
        std::size_t count = 0;
        bool valid = false;
        bool operator==(const WallKey& o) const { return valid && o.valid && a == o.a && b == o.b && count == o.count; }
        // The key of this key's walls followed by those of `next`.
        void follow(const WallKey& next);
        // One more wall.
        void add(const _particle* wall);
    };
    const WallKey& wallKey() const { return wall_key_; }

    list** cells;
    int n;

private:
    // The weight of the particles binned per column by the last binning on
    // several threads, kept by append and forget; else empty, and
    // bandStarts weighs the bins. A liquid particle weighs two, a wall
    // particle one: the passes over bands visit the walls too (the first
    // and last columns are full of them) but do less for each, and with
    // the liquid alone counted the two outer bands took about twice as
    // long as the others (grid 128, 8 threads).
    mutable std::vector<int> column_count_;
    static int bandWeight(bool liquid) { return liquid ? 2 : 1; }
    // Adds (sign 1) or takes (sign -1) q's weight to column's, when the
    // weights are kept.
    void weigh(int column, const _particle* q, int sign);
    // Takes q out of bin (i, j) and its weight off column i; false, and the
    // bins no longer pass for a binning by position, when it is not there.
    bool takeOut(_particle* q, int i, int j);
    // What the bins hold: the mode of the last sort, and how many records
    // they hold since.
    int mode_ = -1;
    std::size_t binned_ = 0;
    // What the first pass of a threaded sort files, by chunk of the list
    // and band of columns: a particle's place in the list and its bin, in
    // 8 bytes (the list gives the record back; a grid has at most 2^15
    // cells a side, and the lists are far shorter than 2^32).
    struct Entry {
        std::uint32_t k;
        std::uint16_t i;
        std::uint16_t j_liquid;  // 2j, plus 1 for a liquid particle (weighed for the bands of the next binning)
    };
    // Files one entry with a store per field: an entry made whole and then
    // copied (as the bit fields of a packed one were) went through the
    // stack, and the copy's wide load waited for the narrow stores before
    // it, which took most of the filing pass's time.
    static void fileEntry(std::vector<Entry>& to, int k, int i, int j, bool liquid) {
        to.emplace_back();
        Entry& e = to.back();
        e.k = static_cast<std::uint32_t>(k);
        e.i = static_cast<std::uint16_t>(i);
        e.j_liquid = static_cast<std::uint16_t>(2 * j + (liquid ? 1 : 0));
    }
    struct alignas(64) ChunkWalls {
        WallKey key;
    };

public:
    // What a first pass filed, and how it cut the list and the columns.
    struct Filing : filing::Cut {
        // Whether the walls' key is taken: always by file(), by sort()
        // where it is asked for (key_walls, mode 0).
        bool keyed = true;
        filing::Lanes<Entry> filed;
        std::vector<ChunkWalls> chunk_walls;
    };

private:
    // The first pass of a threaded sort: chunk `chunk`'s particles, binned
    // by pos (mode 0, with the walls' key) or avg_pos.
    void fileChunk(Filing& filing, int chunk, const std::vector<_particle*>& particles, int mode) const;
    // The second: each band's bins from the entries, chunk by chunk.
    void binFiled(const std::vector<_particle*>& particles, Filing& filing);
    Filing filing_;  // sort()'s own
    WallKey wall_key_;

    // Cells x0 … x1 (outer) by y0 … y1 (inner).
    template <class Visit>
    void visitBlock(const CellBlock& b, Visit& visit) const {
        for (int x = b.x0; x <= b.x1; ++x)
            for (int y = b.y0; y <= b.y1; ++y)
                for (_particle* q : cells[x][y]) {
                    if constexpr (std::is_same_v<decltype(visit(q)), bool>) {
                        if (visit(q)) return;
                    } else {
                        visit(q);
                    }
                }
    }
};

// Runs column(x) for every column x of the bins. On a fine grid's threads
// (as many as a parallel loop over the columns at row_grain takes) each
// thread takes one band of neighbouring columns, the bands holding about
// equal numbers of particles, so no thread waits for the one whose columns
// hold most of the liquid. column(x) writes only what belongs to column x.
void sorter::file(Filing& filing, int chunk, int k, const _particle* q) const {
    const int i = cellIndex(q->pos[0]);
    fileEntry(filing.filed.of(filing, chunk, filing.band_of_column[i]), k, i, cellIndex(q->pos[1]), q->type == FLUID);
    if (q->type == WALL) filing.chunk_walls[chunk].key.add(q);
}

// Whether forEachColumn(bins, ...) runs here on one thread: then a copy of
// the bins by columns needs no first pass that counts each column's
// particles, as one walk in column order finds where every column starts.
inline bool columnsOnOneThread(const sorter& bins) {
    return brisel::parallel_threads(bins.n, brisel::row_grain(bins.n)) == 1;
}

template <class Column>
void forEachColumn(const sorter& bins, Column&& column) {
    const int n = bins.n;
    const int threads = brisel::parallel_threads(n, brisel::row_grain(n));
    if (threads == 1) {
        for (int x = 0; x < n; ++x) column(x);
        return;
    }
    std::vector<int> starts;
    bins.bandStarts(threads, starts);
    brisel::parallel_for(threads, [&](int band) {
        for (int x = starts[band]; x < starts[band + 1]; ++x) column(x);
    }, 1);
}

// The first pass of a copy of the bins by columns: column_kept[x] becomes
// the number of particles q with keep(q) in the columns before x, for x = 0
// … n (column_kept[n] is returned, the total), so that column x's copies go
// to [column_kept[x], column_kept[x + 1]). keep(q) may be called on several
// threads at once.
template <class Keep>
int countKeptByColumn(const sorter& bins, Keep&& keep, std::vector<int>& column_kept) {
    const int n = bins.n;
    column_kept.resize(static_cast<std::size_t>(n) + 1);
    forEachColumn(bins, [&](int x) {
        int kept = 0;
        for (int y = 0; y < n; ++y)
            for (const _particle* q : bins.cells[x][y]) kept += keep(q) ? 1 : 0;
        column_kept[x + 1] = kept;
    });
    column_kept[0] = 0;
    for (int x = 0; x < n; ++x) column_kept[x + 1] += column_kept[x];
    return column_kept[n];
}

// How many bands of columns (cut by sorter::bandStarts) a pass takes that
// spreads the particles of the bins onto the cells or faces of their
// neighbourhood, each band a thread's own columns: one band per walk_grain
// of the `particles` binned, at most one per thread of the loop and one per
// eight columns (a band also walks the bins just beside it); 1 without
// OpenMP. How many bands there are never changes a result.
int columnBands(int n, int particles);
