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
void drawCells(const World& w) {
    const int N = w.grid.n;
    char** A = w.A;
    // One cell in domain units, in double (0.025 at the default grid).
    const double h = w.grid.cells(1);
    glBegin(GL_QUADS);
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < N; ++i) {
            if (A[i][j] == AIR) continue;
            if (A[i][j] == FLUID)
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

// Marching squares over the cell-centre samples of the surface function:
// the union of the square polygons fills the region where SL < 0. Each
// polygon is convex and drawn as the fan around its first point; the fans
// of all (n - 1) x (n - 1) squares go out as one batch of triangles (which
// also keeps Mesa's software renderer from dropping fans after runs of empty
// ones).
void drawLiquidRegion(const World& w) {
    glColor4d(0.1, 0.2, 0.3, 1.0);
    const int N = w.grid.n;
    float** SL = w.SL;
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
        drawLiquidRegion(w);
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
void showUnitSquare() {
    glLoadIdentity();
    const float margin = brisel::defaultWorld().grid.half_cell();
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
