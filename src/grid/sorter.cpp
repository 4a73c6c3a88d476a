#include "grid/sorter.h"

#include <algorithm>

#include "core/alloc2d.h"

sorter::sorter(int n_) : cells(alloc2D<list>(n_)), n(n_) {}

sorter::~sorter() { free2D(cells); }

void sorter::sort(const std::vector<_particle*>& particles, int mode) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) cells[i][j].clear();
    for (_particle* q : particles) {
        const float* c = mode == 0 ? q->pos : q->avg_pos;
        cells[cellIndex(c[0])][cellIndex(c[1])].push_back(q);
    }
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
