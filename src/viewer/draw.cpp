#include "viewer/draw.h"

#ifdef __APPLE__
#include <OpenGL/gl.h>
#else
#include <GL/gl.h>
#endif

#include "core/constants.h"
#include "core/state.h"
#include "pressure/implicit.h"

using brisel::N;

namespace {

// Liquid cells have alpha 0: with blending on they leave the picture as it
// is. Wall cells show as a faint orange wash. All cells go out as one batch
// of quads.
void drawCells() {
    glBegin(GL_QUADS);
    for (int j = 0; j < N; ++j) {
        for (int i = 0; i < N; ++i) {
            if (A[i][j] == AIR) continue;
            if (A[i][j] == FLUID)
                glColor4d(0.4, 0.6, 1.0, 0.0);
            else
                glColor4d(1.0, 0.7, 0.4, 0.3);
            const double x = i * 0.025, y = j * 0.025;
            glVertex2d(x, y);
            glVertex2d(x + 0.025, y);
            glVertex2d(x + 0.025, y + 0.025);
            glVertex2d(x, y + 0.025);
        }
    }
    glEnd();
}

// Marching squares over the cell-centre samples of the surface function:
// the union of the square polygons fills the region where SL < 0. Each
// polygon is convex and drawn as the fan around its first point; the fans
// of all 39 x 39 squares go out as one batch of triangles (which also keeps
// Mesa's software renderer from dropping fans after runs of empty ones).
void drawLiquidRegion() {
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

void drawParticles() {
    glPointSize(2);
    glBegin(GL_POINTS);
    for (const _particle* q : particles) {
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
    const float margin = brisel::half_cell;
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

void collectDots(std::vector<Dot>& dots) {
    dots.clear();
    dots.reserve(particles.size());
    for (const _particle* q : particles) dots.push_back({q->pos[0], q->pos[1], kindOf(q)});
}

void scene() {
    if (A == nullptr || SL == nullptr) return;
    drawCells();
    drawLiquidRegion();
    drawParticles();
}

void scene(const std::vector<Dot>& dots) {
    if (A == nullptr || SL == nullptr) return;
    drawCells();
    drawLiquidRegion();
    drawDots(dots);
}

}  // namespace draw
