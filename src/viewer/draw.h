// Drawing of the simulation state with immediate-mode OpenGL. Needs only a
// current GL context, so the window and off-screen renderers share it.
#pragma once

#include <vector>

#include "surface/mass_surface.h"
#include "viewer/layout.h"

namespace brisel {
struct World;
}

namespace draw {

// A particle as drawn: where it is and which colour it gets. A list of
// them keeps a picture's particles while the simulation moves on (the step
// draws before it advects), so that the window can draw the same picture
// again while paused.
struct Dot {
    enum Kind : unsigned char { wall, liquid, seeded };
    float x;
    float y;
    Kind kind;
};
// The particles of `particles` as they stand now.
void collectDots(std::vector<Dot>& dots);
void collectDots(const brisel::World& world, std::vector<Dot>& dots);

// Everything a step's picture shows, kept at the step's drawing point: the
// step goes on to move the particles and to classify the cells again after
// it, so a picture drawn later from the world itself would differ. Rows of
// `cells` and `surface` are the world's x columns (index i * n + j).
struct Picture {
    int n = 0;
    float half_cell = 0.0f;
    std::vector<signed char> cells;
    std::vector<float> surface;
    bool mass = false;
    mass_surface::Surface mass_surface;  // the region drawn when `mass`
    std::vector<Dot> dots;
};
// Copies the world's picture as it stands now into `picture` (its memory
// is reused from one step to the next).
void keepPicture(const brisel::World& world, Picture& picture);

// Blending with source alpha, which the translucent cell and particle
// colours rely on.
void setupBlending();
// The view: the unit square with a half-cell margin on every side.
void setupView(int w, int h);
// The same view of a world of any grid size (its margin is half of its
// cell); the form above uses the default world's.
void setupView(int w, int h, float half_cell);
// The same view in the square `v` of the window.
void setupView(const layout::Viewport& v);
// Cells, the liquid region (of the surface in use: where SL < 0, or the
// mass surface), and the particles; the forms without a world draw the
// default world.
void scene();
void scene(const brisel::World& world);
// Cells and liquid region as they are, with the particles of `dots`.
void scene(const std::vector<Dot>& dots);
void scene(const brisel::World& world, const std::vector<Dot>& dots);
// A kept picture, as scene(world) drew it at its drawing point.
void scene(const Picture& picture);

}  // namespace draw
