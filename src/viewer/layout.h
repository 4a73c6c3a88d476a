// Where the picture sits in the window: the largest centred square, with
// black margins on the two longer sides, so the tank is never stretched.
// Pure arithmetic, shared by the drawing, the mouse and the tests.
#pragma once

#include <algorithm>

namespace layout {

// A square of the window in GL's pixel convention (origin at the lower
// left). A side of 0 (a window of zero width or height) shows nothing.
struct Viewport {
    int x = 0;
    int y = 0;
    int side = 0;
};

// The centred square of a w x h window. The odd pixel of an odd difference
// goes to the right or top margin.
inline Viewport pictureSquare(int w, int h) {
    Viewport v;
    v.side = std::max(0, std::min(w, h));
    v.x = std::max(0, (w - v.side) / 2);
    v.y = std::max(0, (h - v.side) / 2);
    return v;
}

// A window pixel (x, y downwards from the top edge, as GLUT reports it) as
// a pixel of the picture square, still y downwards from the square's top
// edge; the mouse maps these onto the unit square.
struct PicturePixel {
    int x;
    int y;
};
inline PicturePixel toPicture(const Viewport& v, int window_h, int x, int y) {
    const int top = window_h - (v.y + v.side);
    return {x - v.x, y - top};
}

}  // namespace layout
