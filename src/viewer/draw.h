// Drawing of the simulation state with immediate-mode OpenGL. Needs only a
// current GL context, so the window and off-screen renderers share it.
#pragma once

namespace brisel {
struct World;
}

namespace draw {

// Blending with source alpha, which the translucent cell and particle
// colours rely on.
void setupBlending();
// The view: the unit square with a half-cell margin on every side.
void setupView(int w, int h);
// Cells, the liquid region where SL < 0, and the particles.
void scene();
void scene(const brisel::World& world);

}  // namespace draw
