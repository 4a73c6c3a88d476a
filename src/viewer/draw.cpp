#include "viewer/draw.h"

#ifdef __APPLE__
#include <OpenGL/gl.h>
#else
#include <GL/gl.h>
#endif

#include "core/constants.h"
#include "core/world.h"
#include "pressure/implicit.h"
#include "pressure/mass_surface.h"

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
// of all 39 x 39 squares go out as one batch of triangles (which also keeps
// Mesa's software renderer from dropping fans after runs of empty ones).
void drawLiquidRegion(const World& w) {
    glColor4d(0.1, 0.2, 0.3, 1.0);
    const int N = w.grid.n;
    const int squares = N - 1;
    glBegin(GL_TRIANGLES);
    for (int k = 0; k < squares * squares; ++k) {
        float polygon[6][2];
        const int count = implicit::squarePolygon(w.SL, N, k % squares, k / squares, polygon);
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

void drawParticles(const World& w) {
    glPointSize(2);
    glBegin(GL_POINTS);
    for (const _particle* q : w.particles) {
        if (q->type != FLUID)
            glColor4d(0.7, 0.7, 0.0, 1.0);
        else if (q->gen != 0)
            glColor4d(1.0, 0.7, 0.5, 0.8f);
        else
            glColor4d(0.5, 0.7, 1.0, 0.8f);
        glVertex2d(q->pos[0], q->pos[1]);
    }
    glEnd();
}

}  // namespace

namespace draw {

void setupBlending() {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

// The program never selects a matrix mode, so this sets the model-view
// matrix and the projection stays the identity.
void setupView(int w, int h) {
    glViewport(0, 0, w, h);
    glLoadIdentity();
    const float margin = brisel::defaultWorld().grid.half_cell();
    glOrtho(-margin, 1.0 + margin, -margin, 1.0 + margin, -1, 1);
}

void scene() { scene(brisel::defaultWorld()); }

void scene(const World& w) {
    if (w.A == nullptr || w.SL == nullptr) return;
    drawCells(w);
    if (w.surface == mass_surface::Kind::mass)
        drawMassRegion(w.mass_surface);
    else
        drawLiquidRegion(w);
    drawParticles(w);
}

}  // namespace draw
