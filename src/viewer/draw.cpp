#include "viewer/draw.h"

#ifdef __APPLE__
#include <OpenGL/gl.h>
#else
#include <GL/gl.h>
#endif

#include "sim/constants.h"
#include "sim/world.h"
#include "surface/implicit.h"
#include "surface/mass_surface.h"
#include "legacy/default_world.h"

using brisel::World;

namespace {

// Liquid cells have alpha 0: with blending on they leave the picture as it
// is. Wall cells show as a faint orange wash. All cells go out as one batch
// of quads.
template <class Flag>
void drawCells(const Flag& flag, int N, double h) {
    glBegin(GL_QUADS);
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < N; ++i) {
            const int a = flag(i, j);
            if (a == AIR) continue;
            if (a == FLUID)
                glColor4d(0.4, 0.6, 1.0, 0.0);
            else
                glColor4d(1.0, 0.7, 0.4, 0.3);
            const double x = i * h, y = j * h;
            glVertex2d(x, y);
            glVertex2d(x + h, y);
            glVertex2d(x + h, y + h);
            glVertex2d(x, y + h);
        }
    }
    glEnd();
}

void drawCells(const World& w) {
    char** A = w.A;
    // One cell in domain units, in double (0.025 at the default grid).
    drawCells([A](int i, int j) { return A[i][j]; }, w.grid.n, w.grid.cells(1));
}

// Marching squares over the cell-centre samples of the surface function:
// the union of the square polygons fills the region where SL < 0. Each
// polygon is convex and drawn as the fan around its first point; the fans
// of all (n - 1) x (n - 1) squares go out as one batch of triangles (which
// also keeps Mesa's software renderer from dropping fans after runs of empty
// ones).
void drawLiquidRegion(float** SL, int N) {
    glColor4d(0.1, 0.2, 0.3, 1.0);
    const int squares = N - 1;
    glBegin(GL_TRIANGLES);
    for (int k = 0; k < squares * squares; ++k) {
        float polygon[6][2];
        const int count = implicit::squarePolygon(SL, N, k % squares, k / squares, polygon);
        for (int v = 2; v < count; ++v) {
            glVertex2f(polygon[0][0], polygon[0][1]);
            glVertex2f(polygon[v - 1][0], polygon[v - 1][1]);
            glVertex2f(polygon[v][0], polygon[v][1]);
        }
    }
    glEnd();
}

// The liquid at its true size: the polygons of the mass surface's sample
// squares, each convex and drawn as the fan around its first point.
void drawMassRegion(const mass_surface::Surface& surface) {
    glColor4d(0.1, 0.2, 0.3, 1.0);
    glBegin(GL_TRIANGLES);
    mass_surface::forEachPolygon(surface, [](const float polygon[6][2], int count) {
        for (int v = 2; v < count; ++v) {
            glVertex2f(polygon[0][0], polygon[0][1]);
            glVertex2f(polygon[v - 1][0], polygon[v - 1][1]);
            glVertex2f(polygon[v][0], polygon[v][1]);
        }
    });
    glEnd();
}

// The liquid region of the surface in use.
void drawRegion(const World& w) {
    if (w.surface == mass_surface::Kind::mass)
        drawMassRegion(w.mass_surface);
    else
        drawLiquidRegion(w.SL, w.grid.n);
}

draw::Dot::Kind kindOf(const _particle* q) {
    if (q->type != FLUID) return draw::Dot::wall;
    return q->gen != 0 ? draw::Dot::seeded : draw::Dot::liquid;
}

void setColour(draw::Dot::Kind kind) {
    switch (kind) {
        case draw::Dot::wall: glColor4d(0.7, 0.7, 0.0, 1.0); break;
        case draw::Dot::seeded: glColor4d(1.0, 0.7, 0.5, 0.8f); break;
        case draw::Dot::liquid: glColor4d(0.5, 0.7, 1.0, 0.8f); break;
    }
}

void drawParticles(const World& w) {
    glPointSize(2);
    glBegin(GL_POINTS);
    for (const _particle* q : w.particles) {
        setColour(kindOf(q));
        glVertex2d(q->pos[0], q->pos[1]);
    }
    glEnd();
}

void drawDots(const std::vector<draw::Dot>& dots) {
    glPointSize(2);
    glBegin(GL_POINTS);
    for (const draw::Dot& dot : dots) {
        setColour(dot.kind);
        glVertex2d(dot.x, dot.y);
    }
    glEnd();
}

// The unit square with a half-cell margin on every side. The program never
// selects a matrix mode, so this sets the model-view matrix and the
// projection stays the identity.
void showUnitSquare(float margin = brisel::defaultWorld().grid.half_cell()) {
    glLoadIdentity();
    glOrtho(-margin, 1.0 + margin, -margin, 1.0 + margin, -1, 1);
}

}  // namespace

namespace draw {

void setupBlending() {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void setupView(int w, int h) {
    glViewport(0, 0, w, h);
    showUnitSquare();
}

void setupView(int w, int h, float half_cell) {
    glViewport(0, 0, w, h);
    showUnitSquare(half_cell);
}

void setupView(const layout::Viewport& v) {
    glViewport(v.x, v.y, v.side, v.side);
    showUnitSquare();
}

void collectDots(std::vector<Dot>& dots) { collectDots(brisel::defaultWorld(), dots); }

void collectDots(const World& w, std::vector<Dot>& dots) {
    dots.clear();
    dots.reserve(w.particles.size());
    for (const _particle* q : w.particles) dots.push_back({q->pos[0], q->pos[1], kindOf(q)});
}

void scene() { scene(brisel::defaultWorld()); }

void scene(const World& w) {
    if (w.A == nullptr || w.SL == nullptr) return;
    drawCells(w);
    drawRegion(w);
    drawParticles(w);
}

void scene(const std::vector<Dot>& dots) { scene(brisel::defaultWorld(), dots); }

void scene(const World& w, const std::vector<Dot>& dots) {
    if (w.A == nullptr || w.SL == nullptr) return;
    drawCells(w);
    drawRegion(w);
    drawDots(dots);
}

}  // namespace draw

namespace draw {

void keepPicture(const World& w, Picture& picture) {
    const int n = w.grid.n;
    picture.n = n;
    picture.half_cell = w.grid.half_cell();
    picture.cells.resize(static_cast<std::size_t>(n) * n);
    picture.surface.resize(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            picture.cells[static_cast<std::size_t>(i) * n + j] = static_cast<signed char>(w.A[i][j]);
            picture.surface[static_cast<std::size_t>(i) * n + j] = w.SL[i][j];
        }
    picture.mass = w.surface == mass_surface::Kind::mass;
    if (picture.mass) picture.mass_surface = w.mass_surface;
    collectDots(w, picture.dots);
}

void scene(const Picture& picture) {
    const int n = picture.n;
    if (n == 0) return;
    const signed char* cells = picture.cells.data();
    drawCells([cells, n](int i, int j) { return cells[static_cast<std::size_t>(i) * n + j]; }, n,
              static_cast<double>(brisel::Grid{n}.cells(1)));
    if (picture.mass) {
        drawMassRegion(picture.mass_surface);
    } else {
        // The marching squares read rows of the surface function by pointer.
        std::vector<float*> rows(static_cast<std::size_t>(n));
        float* surface = const_cast<float*>(picture.surface.data());
        for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = surface + static_cast<std::size_t>(i) * n;
        drawLiquidRegion(rows.data(), n);
    }
    drawDots(picture.dots);
}

}  // namespace draw
