#include "grid/sorter.h"

#include <algorithm>

#include "core/alloc2d.h"
#include "core/parallel.h"

#ifdef _OPENMP
#include <omp.h>
#endif

sorter::sorter(int n_) : cells(alloc2D<list>(n_)), n(n_) {}

sorter::~sorter() { free2D(cells); }

void sorter::sort(const std::vector<_particle*>& particles, int mode) {
    // Large populations are binned by several threads, each owning a band
    // of columns: every thread reads all particles in order and files those
    // of its own band, so a bin gets its particles in the order of the list,
    // exactly as one thread would file them.
    const int count = static_cast<int>(particles.size());
#ifdef _OPENMP
    const int available = omp_get_max_threads();
#else
    const int available = 1;
#endif
    const int bands = std::max(1, std::min({available, n, count / brisel::light_grain}));
    // The binned coordinate pair, chosen once for the whole list.
    float(_particle::*const binned)[2] = mode == 0 ? &_particle::pos : &_particle::avg_pos;
    auto coords = [binned](const _particle* q) -> const float* { return q->*binned; };
    if (bands == 1) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) cells[i][j].clear();
        for (_particle* q : particles) {
            const float* c = coords(q);
            cells[cellIndex(c[0])][cellIndex(c[1])].push_back(q);
        }
        return;
    }
    brisel::parallel_for(bands, [&](int band) {
        const int first = band * n / bands, end = (band + 1) * n / bands;
        for (int i = first; i < end; ++i)
            for (int j = 0; j < n; ++j) cells[i][j].clear();
        for (_particle* q : particles) {
            const float* c = coords(q);
            const int i = cellIndex(c[0]);
            if (i >= first && i < end) cells[i][cellIndex(c[1])].push_back(q);
        }
    }, 1);
}

void sorter::getNeigboringParticles_cell(int i, int j, int w, int h, list& out) const {
    out.clear();
    visitNeigboringParticles_cell(i, j, w, h, [&out](_particle* q) { out.push_back(q); });
}

sorter::list sorter::getNeigboringParticles_cell(int i, int j, int w, int h) const {
    list out;
    getNeigboringParticles_cell(i, j, w, h, out);
    return out;
}

void sorter::getNeigboringParticles_wall(int i, int j, int w, int h, list& out) const {
    out.clear();
    visitNeigboringParticles_wall(i, j, w, h, [&out](_particle* q) { out.push_back(q); });
}

sorter::list sorter::getNeigboringParticles_wall(int i, int j, int w, int h) const {
    list out;
    getNeigboringParticles_wall(i, j, w, h, out);
    return out;
}

int columnBands(int n, int particles) {
#ifdef _OPENMP
    const int available = omp_get_max_threads();
#else
    const int available = 1;
#endif
    return std::max(1, std::min({available, n / 8, particles / brisel::walk_grain}));
}
