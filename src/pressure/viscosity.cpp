// Implicit viscosity on the staggered grid.
//
// The component-wise implicit Laplacian: each velocity component is
// diffused on its own faces with the five-point Laplacian, which leaves out
// the coupling of the components through the strain rate (Batty & Bridson's
// variational form keeps it, and with it rotational motion and the
// free-surface stress exactly). For a liquid that is spreading, settling or
// being dragged along by walls the two agree closely, and the simple form
// stays symmetric positive definite for every viscosity and step, so
// conjugate gradients solve it in a few dozen iterations.
#include "pressure/viscosity.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sim/world.h"

using brisel::World;

namespace {

struct Scratch {
    std::vector<int> index;  // per face: unknown number, or -1
    std::vector<double> rhs, x, r, z, p, q, diag;
    std::vector<int> faces;  // per unknown: i * (n + 1) + j
};

}  // namespace

namespace viscosity {

int diffuse(World& w, double dt) {
    const double nu = w.viscosity;
    if (!(nu > 0.0) || !(dt > 0.0)) return 0;
    const int n = w.grid.n;
    char** A = w.A;
    const double c = nu * dt * n * static_cast<double>(n);
    Scratch& s = w.scratch.get<Scratch>();
    const int stride = n + 1;
    int slowest = 0;
    for (int a = 0; a < 2; ++a) {
        float** u = w.u[a];
        // Faces of this orientation: width x height.
        const int width = a == 0 ? n + 1 : n, height = a == 0 ? n : n + 1;
        // The cells on both sides of face (i, j); -1 beyond the grid.
        const auto cellsOf = [&](int i, int j, int out[2][2]) {
            out[0][0] = a == 0 ? i - 1 : i;
            out[0][1] = a == 0 ? j : j - 1;
            out[1][0] = i;
            out[1][1] = j;
        };
        const auto inGrid = [n](int i, int j) { return i >= 0 && j >= 0 && i < n && j < n; };
        enum Kind { unknown, solid, air };
        // What a face is, and the velocity of a solid face.
        const auto classify = [&](int i, int j, double& value) {
            value = 0.0;
            if (i < 0 || j < 0 || i >= width || j >= height) return solid;
            int cells[2][2];
            cellsOf(i, j, cells);
            bool liquid = false, wall = false;
            for (auto& cell : cells) {
                if (!inGrid(cell[0], cell[1])) {
                    wall = true;
                    continue;
                }
                const char f = A[cell[0]][cell[1]];
                liquid = liquid || f == FLUID;
                if (f == WALL) {
                    wall = true;
                    if (!w.obstacle_cells.empty()) {
                        const int k = w.obstacle_cells[static_cast<std::size_t>(cell[0]) * n + cell[1]];
                        if (k >= 0) value = w.obstacles[k].vel[a];
                    }
                }
            }
            if (wall) return solid;
            return liquid ? unknown : air;
        };
        s.index.assign(static_cast<std::size_t>(stride) * stride, -1);
        s.faces.clear();
        for (int i = 0; i < width; ++i)
            for (int j = 0; j < height; ++j) {
                double v;
                if (classify(i, j, v) != unknown) continue;
                s.index[static_cast<std::size_t>(i) * stride + j] = static_cast<int>(s.faces.size());
                s.faces.push_back(i * stride + j);
            }
        const int m = static_cast<int>(s.faces.size());
        if (m == 0) continue;
        s.rhs.assign(m, 0.0);
        s.diag.assign(m, 1.0);
        // The neighbours of unknown k: their unknown numbers (-1 if none).
        std::vector<int> nb(static_cast<std::size_t>(m) * 4, -1);
        for (int k = 0; k < m; ++k) {
            const int i = s.faces[k] / stride, j = s.faces[k] % stride;
            s.rhs[k] = u[i][j];
            const int around[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
            for (int e = 0; e < 4; ++e) {
                double value;
                const Kind kind = classify(around[e][0], around[e][1], value);
                if (kind == air) continue;
                s.diag[k] += c;
                if (kind == solid)
                    s.rhs[k] += c * value;
                else
                    nb[static_cast<std::size_t>(k) * 4 + e] =
                        s.index[static_cast<std::size_t>(around[e][0]) * stride + around[e][1]];
            }
        }
        const auto apply = [&](const std::vector<double>& in, std::vector<double>& out) {
            for (int k = 0; k < m; ++k) {
                double sum = s.diag[k] * in[k];
                for (int e = 0; e < 4; ++e) {
                    const int o = nb[static_cast<std::size_t>(k) * 4 + e];
                    if (o >= 0) sum -= c * in[o];
                }
                out[k] = sum;
            }
        };
        // Start from the velocity as it is, which is close for a small step.
        s.x.assign(m, 0.0);
        for (int k = 0; k < m; ++k) s.x[k] = u[s.faces[k] / stride][s.faces[k] % stride];
        s.r.assign(m, 0.0);
        s.z.assign(m, 0.0);
        s.p.assign(m, 0.0);
        s.q.assign(m, 0.0);
        apply(s.x, s.q);
        double norm_b = 0.0;
        for (int k = 0; k < m; ++k) {
            s.r[k] = s.rhs[k] - s.q[k];
            norm_b += s.rhs[k] * s.rhs[k];
        }
        const double target = 1e-10 * std::max(norm_b, 1e-30);
        double rz = 0.0;
        for (int k = 0; k < m; ++k) {
            s.z[k] = s.r[k] / s.diag[k];
            s.p[k] = s.z[k];
            rz += s.r[k] * s.z[k];
        }
        int it = 0;
        for (; it < 2 * m + 10; ++it) {
            double rr = 0.0;
            for (int k = 0; k < m; ++k) rr += s.r[k] * s.r[k];
            if (rr <= target) break;
            apply(s.p, s.q);
            double pq = 0.0;
            for (int k = 0; k < m; ++k) pq += s.p[k] * s.q[k];
            if (!(pq > 0.0)) break;
            const double alpha = rz / pq;
            double next = 0.0;
            for (int k = 0; k < m; ++k) {
                s.x[k] += alpha * s.p[k];
                s.r[k] -= alpha * s.q[k];
                s.z[k] = s.r[k] / s.diag[k];
                next += s.r[k] * s.z[k];
            }
            const double beta = next / rz;
            rz = next;
            for (int k = 0; k < m; ++k) s.p[k] = s.z[k] + beta * s.p[k];
        }
        slowest = std::max(slowest, it);
        for (int k = 0; k < m; ++k)
            if (std::isfinite(s.x[k])) u[s.faces[k] / stride][s.faces[k] % stride] = static_cast<float>(s.x[k]);
    }
    return slowest;
}

}  // namespace viscosity
