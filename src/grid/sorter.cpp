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
    const int x0 = std::max(0, i - w), x1 = std::min(n - 1, i + w);
    const int y0 = std::max(0, j - h), y1 = std::min(n - 1, j + h);
    for (int x = x0; x <= x1; ++x)
        for (int y = y0; y <= y1; ++y) out.insert(out.end(), cells[x][y].begin(), cells[x][y].end());
}

sorter::list sorter::getNeigboringParticles_cell(int i, int j, int w, int h) const {
    list out;
    getNeigboringParticles_cell(i, j, w, h, out);
    return out;
}

void sorter::getNeigboringParticles_wall(int i, int j, int w, int h, list& out) const {
    out.clear();
    const int x0 = std::max(0, i - w), x1 = std::min(n, i + w);
    const int y0 = std::max(0, j - h), y1 = std::min(n, j + h);
    for (int x = x0; x < x1; ++x)
        for (int y = y0; y < y1; ++y) out.insert(out.end(), cells[x][y].begin(), cells[x][y].end());
}

sorter::list sorter::getNeigboringParticles_wall(int i, int j, int w, int h) const {
    list out;
    getNeigboringParticles_wall(i, j, w, h, out);
    return out;
}
