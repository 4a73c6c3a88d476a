// The window without the control panel (a build without Dear ImGui): Tab
// does nothing, and the overlay keeps the window's own rows.
#include "viewer/panel.h"

namespace panel {

bool available() { return false; }
void init() {}
bool shown() { return false; }
void setShown(bool) {}
void record(const Sample&) {}
void clearHistory() {}
void setSceneMessage(const std::string&) {}
bool mouseButton(int, int, int, int, int) { return false; }
bool motion(int, int) { return false; }
void passiveMotion(int, int, int) {}
bool takesKeys() { return false; }
void keyboard(unsigned char, bool) {}
void special(int, bool) {}
Requests draw(const State&, int, int, int) { return Requests(); }
bool wantsFrame() { return false; }

}  // namespace panel
