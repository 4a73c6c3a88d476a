// Drawing of the simulation state with immediate-mode OpenGL. Needs only a
// current GL context, so the window and off-screen renderers share it.
#pragma once

#include <vector>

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

// Blending with source alpha, which the translucent cell and particle
// colours rely on.
void setupBlending();
// The view: the unit square with a half-cell margin on every side.
void setupView(int w, int h);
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

}  // namespace draw
