// The frame step.
#include "core/flip2d.h"

namespace {

flip2d::DrawHook draw_hook = nullptr;

}  // namespace

namespace flip2d {

void setDrawHook(DrawHook hook) { draw_hook = hook; }

void display() {
    if (draw_hook != nullptr) draw_hook();
}

}  // namespace flip2d
