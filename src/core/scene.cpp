// Scene set-up and reset.
#include "core/alloc2d.h"
#include "core/constants.h"
#include "core/flip2d.h"
#include "core/state.h"
#include "grid/sorter.h"

using brisel::N;
using brisel::NF;

void pushParticle(float* pos, float* vel, char type) {
    _particle* q = new _particle();
    q->pos[0] = pos[0];
    q->pos[1] = pos[1];
    q->vel[0] = vel[0];
    q->vel[1] = vel[1];
    q->type = type;
    q->dens = 1.0f;
    q->mass = 1.0f;
    q->mass_list.push_back({1.0f, q});
    particles.push_back(q);
}

namespace flip2d {

void init() {
    if (p == nullptr) p = alloc2D<float>(N);
    if (d == nullptr) d = alloc2D<float>(N);
    if (L == nullptr) L = alloc2D<float>(N);
    if (SL == nullptr) SL = alloc2D<float>(N);
    if (A == nullptr) A = alloc2D<char>(N);
    if (u == nullptr) {
        u = new float**[2]{alloc2D<float>(NF), alloc2D<float>(NF)};
        u_save = new float**[2]{alloc2D<float>(NF), alloc2D<float>(NF)};
    }
    for (_particle* q : particles) delete q;
    particles.clear();
    if (sort == nullptr) sort = new sorter(N);
}

}  // namespace flip2d
