// The control panel with Dear ImGui: GLUT's events are handed to ImGui
// through its GLUT backend's key map and frame clock, drawn with its
// OpenGL 2 backend, in a fixed window over the strip right of the tanks.
#include "viewer/panel.h"

#ifdef __APPLE__
#include <GLUT/glut.h>
#else
#include <GL/glut.h>
#endif

#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_glut.h>
#include <backends/imgui_impl_opengl2.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

#include "sim/constants.h"
#include "sim/scene_file.h"

namespace panel {

namespace {

// GLUT's input as it came. ImGui (of this version) reads the buttons and
// keys as states once per frame, so a press and its release between two
// frames (a quick click on a paused window, which draws only when asked)
// would never be seen: the events wait here and each frame takes the
// motion up to and including one press or release.
struct Event {
    enum Kind { button, move, key, special_key } kind;
    int code;   // GLUT button, character or special key
    bool down;  // pressed, or released
    int x, y;
    int modifiers = 0;  // GLUT's Shift, Ctrl and Alt bits at a press or release
};

// The modifier keys held, which GLUT tells only inside a button or key
// callback: Ctrl+click turns a slider into a field to type its value into.
int modifiersNow() { return glutGetModifiers(); }

constexpr int history_size = 400;

// One plotted figure over the last history_size steps.
struct Series {
    const char* label;
    float values[history_size] = {};
};

struct Panel {
    bool ready = false;
    bool shown = false;
    std::deque<Event> events;
    int settle_frames = 0;  // frames still to draw after input, so hover and
                            // releases show
    bool over = false;      // the pointer was last over the panel
    Series series[6] = {{"pieces"}, {"area ratio"}, {"max speed"}, {"mass"},
                        {"solve its"}, {"step ms"}};
    int count = 0;  // samples held
    int next = 0;   // where the next one goes
    std::string scene_message;
    char path[512] = "";
    bool path_set = false;  // the field has been filled from the scene in use
    int grid = 40;          // the grid slider while it is dragged
    bool file_chosen = false;
    bool typing = false;  // the last frame drawn had a text field being edited
};

Panel the;

void apply(const Event& e) {
    ImGuiIO& io = ImGui::GetIO();
    if (e.kind != Event::move) {
        io.KeyShift = (e.modifiers & GLUT_ACTIVE_SHIFT) != 0;
        io.KeyCtrl = (e.modifiers & GLUT_ACTIVE_CTRL) != 0;
        io.KeyAlt = (e.modifiers & GLUT_ACTIVE_ALT) != 0;
    }
    switch (e.kind) {
        case Event::move: io.MousePos = ImVec2(static_cast<float>(e.x), static_cast<float>(e.y)); break;
        case Event::button:
            io.MousePos = ImVec2(static_cast<float>(e.x), static_cast<float>(e.y));
            if (e.code == 3 || e.code == 4) {
                if (e.down) io.MouseWheel += e.code == 3 ? 1.0f : -1.0f;  // the wheel, as freeglut reports it
            } else if (e.code >= 0 && e.code < 3) {
                // GLUT's left, middle, right; ImGui's left, right, middle.
                const int button = e.code == GLUT_LEFT_BUTTON ? 0 : e.code == GLUT_RIGHT_BUTTON ? 1 : 2;
                io.MouseDown[button] = e.down;
            }
            break;
        case Event::key:
            if (e.code >= 0 && e.code < 256) io.KeysDown[e.code] = e.down;
            break;
        case Event::special_key:
            if (e.code >= 0 && e.code + 256 < 512) io.KeysDown[e.code + 256] = e.down;
            break;
    }
}

void feedEvents() {
    while (!the.events.empty()) {
        const Event e = the.events.front();
        the.events.pop_front();
        apply(e);
        if (e.kind != Event::move) break;
    }
}

void queue(const Event& e) {
    the.events.push_back(e);
    the.settle_frames = 3;
}

void plot(const Series& s, float width, float height) {
    const int start = the.count < history_size ? 0 : the.next;
    char last[48] = "";
    if (the.count > 0) {
        const int at = (the.next + history_size - 1) % history_size;
        std::snprintf(last, sizeof last, "%s %.4g", s.label, s.values[at]);
    }
    ImGui::PlotLines("##plot", s.values, the.count, start, last, FLT_MAX, FLT_MAX, ImVec2(width, height));
}

bool isBuiltIn(const std::string& scene) {
    for (const std::string& name : scene::built_in_names())
        if (name == scene) return true;
    return false;
}

// A checkbox standing for a switch's key; the compared switch's is shown
// but cannot be changed.
void switchBox(const char* label, int flag, char key, const State& s, Requests& out) {
    bool on = flag != 0;
    ImGui::BeginDisabled(key == s.compared_key);
    if (ImGui::Checkbox(label, &on)) out.keys.push_back(static_cast<unsigned char>(key));
    ImGui::EndDisabled();
}

void sceneSection(const State& s, Requests& out) {
    const std::vector<std::string> names = scene::built_in_names();
    const bool built_in = isBuiltIn(s.scene) && !the.file_chosen;
    if (!the.path_set) {
        if (!isBuiltIn(s.scene)) std::snprintf(the.path, sizeof the.path, "%s", s.scene.c_str());
        the.path_set = true;
        the.grid = s.grid;
    }
    const std::string preview = built_in ? s.scene : std::string("scene file");
    ImGui::SetNextItemWidth(-60.0f);
    if (ImGui::BeginCombo("scene", preview.c_str())) {
        for (const std::string& name : names) {
            if (ImGui::Selectable(name.c_str(), built_in && name == s.scene)) {
                the.file_chosen = false;
                out.set_scene = true;
                out.scene = name;
                out.grid = s.grid;
            }
        }
        if (ImGui::Selectable("scene file", !built_in)) the.file_chosen = true;
        ImGui::EndCombo();
    }
    if (!built_in) {
        ImGui::SetNextItemWidth(-60.0f);
        const bool entered = ImGui::InputText("##path", the.path, sizeof the.path, ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::SameLine();
        if ((ImGui::Button("load") || entered) && the.path[0] != '\0') {
            out.set_scene = true;
            out.scene = the.path;
            out.grid = s.grid;
        }
    }
    if (!the.scene_message.empty()) ImGui::TextColored(ImVec4(1.0f, 0.5f, 0.4f, 1.0f), "%s", the.scene_message.c_str());
    // The grid is set up anew once the slider is let go, not at every value
    // it passes.
    if (!ImGui::IsAnyItemActive()) the.grid = s.grid;
    ImGui::SetNextItemWidth(-60.0f);
    // Clamped also when typed (Ctrl+click), as the grid must be one the world can take.
    ImGui::SliderInt("grid", &the.grid, brisel::min_cells, brisel::max_cells, "%d", ImGuiSliderFlags_AlwaysClamp);
    if (ImGui::IsItemDeactivatedAfterEdit() && the.grid != s.grid) {
        out.set_scene = true;
        out.scene = s.scene;
        out.grid = the.grid;
    }
}

// Where the second of two widgets on a line starts.
constexpr float column = 150.0f;

void simulationSection(const State& s, Requests& out) {
    switchBox("splitting (s)", s.splitting, 's', s, out);
    ImGui::SameLine(column);
    switchBox("correction (c)", s.correction, 'c', s, out);
    switchBox("jittered (j)", s.jittered, 'j', s, out);
    ImGui::SameLine(column);
    switchBox("stuck repos. (p)", s.stuck_reposition, 'p', s, out);

    ImGui::TextUnformatted("liquid drawn (m)");
    ImGui::SameLine(column);
    if (ImGui::RadioButton("classic", !s.mass_surface) && s.mass_surface) out.keys.push_back('m');
    ImGui::SameLine();
    if (ImGui::RadioButton("mass", s.mass_surface) && !s.mass_surface) out.keys.push_back('m');

    const bool multigrid = s.pressure == brisel::PressureSolver::multigrid;
    ImGui::TextUnformatted("pressure solve");
    ImGui::SameLine(column);
    if (ImGui::RadioButton("ic0", !multigrid) && multigrid) {
        out.set_pressure = true;
        out.pressure = brisel::PressureSolver::ic0;
    }
    ImGui::SameLine();
    if (ImGui::RadioButton("multigrid", multigrid) && !multigrid) {
        out.set_pressure = true;
        out.pressure = brisel::PressureSolver::multigrid;
    }
}

// A value typed into a slider (Ctrl+click) can be anything the field's
// arithmetic makes of the text, such as "*1e999" on a 0, which is not a
// number; such a value leaves the one in force. Beyond the slider's range,
// the slider clamps it.
double numberOr(double typed, double now) { return std::isfinite(typed) ? typed : now; }

// Every slider clamps what is typed into it as well as what it is dragged to.
constexpr ImGuiSliderFlags clamped = ImGuiSliderFlags_AlwaysClamp;

// A slider of a double: the value keeps all its digits until it is changed.
bool sliderDouble(const char* label, double& value, double min, double max, const char* format,
                  ImGuiSliderFlags flags = 0) {
    double v = value;
    if (!ImGui::SliderScalar(label, ImGuiDataType_Double, &v, &min, &max, format, flags | clamped)) return false;
    value = numberOr(v, value);
    return true;
}

// The physics values, within the ranges the scene files accept, so that no
// setting the panel offers can make a step go wrong. A change takes effect
// from the next step and changes that value alone: the others keep the
// values in force to the last digit, as a scene or the options gave them.
void physicsSection(const State& s, Requests& out) {
    if (!ImGui::CollapsingHeader("physics")) return;
    const Physics& now = s.physics;
    Physics next = now;
    bool changed = false;
    double gravity[2] = {now.gravity[0], now.gravity[1]};
    const double gravity_range[2] = {-30.0, 30.0};
    if (ImGui::SliderScalarN("gravity", ImGuiDataType_Double, gravity, 2, &gravity_range[0], &gravity_range[1], "%.2f",
                             clamped)) {
        for (int k = 0; k < 2; ++k) next.gravity[k] = numberOr(gravity[k], now.gravity[k]);
        changed = true;
    }
    changed |= sliderDouble("FLIP share", next.flip, 0.0, 1.0, "%.2f");
    if (sliderDouble("CFL (0: off)", next.cfl, 0.0, 4.0, "%.2f")) {
        // A CFL bound too small to mean anything counts as off.
        if (next.cfl < 0.05) next.cfl = 0.0;
        changed = true;
    }
    bool volume = now.volume_correction != 0;
    if (ImGui::Checkbox("volume correction", &volume)) {
        next.volume_correction = volume ? 1 : 0;
        changed = true;
    }
    changed |= sliderDouble("viscosity", next.viscosity, 0.0, 1.0, "%.4f", ImGuiSliderFlags_Logarithmic);
    changed |= sliderDouble("surface tension", next.surface_tension, 0.0, 0.01, "%.4f", ImGuiSliderFlags_Logarithmic);
    if (!changed) return;
    out.set_physics = true;
    out.physics = next;
}

void runSection(const State& s, Requests& out) {
    if (ImGui::Button(s.status.paused ? "run (space)" : "pause (space)")) out.keys.push_back(' ');
    ImGui::SameLine();
    ImGui::BeginDisabled(!s.status.paused);
    if (ImGui::Button("step (n)")) out.keys.push_back('n');
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("reset (r)")) out.keys.push_back('r');
    bool realtime = s.status.realtime;
    if (ImGui::Checkbox("real time (t)", &realtime)) out.keys.push_back('t');
    // The statistics row, in two lines to fit the panel.
    const std::string row = flip2d::windowRow(5, s.status);
    const std::size_t split = row.find("   particles");
    ImGui::TextUnformatted(row.substr(0, split).c_str());
    if (split != std::string::npos) ImGui::TextUnformatted(row.substr(split + 3).c_str());
    ImGui::TextUnformatted(flip2d::windowRow(7, s.status).c_str());
}

// Two plots a line, each over the last steps with its newest value.
void plotsSection() {
    if (!ImGui::CollapsingHeader("plots", ImGuiTreeNodeFlags_DefaultOpen)) return;
    if (the.count == 0) {
        ImGui::TextDisabled("from the next step on");
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float half = (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) / 2.0f;
    for (int k = 0; k < 6; ++k) {
        if (k % 2 == 1) ImGui::SameLine();
        ImGui::PushID(k);
        plot(the.series[k], half, 38.0f);
        ImGui::PopID();
    }
}

void keysSection(const State& s) {
    if (!ImGui::CollapsingHeader("keys")) return;
    ImGui::TextUnformatted("Tab: this panel   h: the overlay text");
    for (int n : {0, 1, 2, 3, 4, 6, 8}) ImGui::TextWrapped("%s", flip2d::windowRow(n, s.status).c_str());
}

}  // namespace

bool available() { return true; }

void init() {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini in the user's folder
    ImGui::StyleColorsDark();
    ImGui::GetStyle().WindowRounding = 0.0f;
    ImGui_ImplGLUT_Init();
    ImGui_ImplOpenGL2_Init();
    the.ready = true;
}

bool shown() { return the.shown; }

void setShown(bool shown) {
    if (the.shown == shown) return;
    the.shown = shown;
    // A field being edited stops taking keys once the panel is gone; what
    // the pointer held is let go.
    if (the.ready) {
        ImGui::ClearActiveID();
        ImGuiIO& io = ImGui::GetIO();
        for (bool& down : io.MouseDown) down = false;
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    the.events.clear();
    the.settle_frames = shown ? 3 : 0;
    the.typing = false;
}

void record(const Sample& sample) {
    const Sample& f = sample;
    const double values[6] = {static_cast<double>(f.regions), f.area_ratio, f.max_speed, f.mass,
                              static_cast<double>(f.cg_iterations), f.step_ms};
    for (int k = 0; k < 6; ++k) the.series[k].values[the.next] = static_cast<float>(values[k]);
    the.next = (the.next + 1) % history_size;
    the.count = std::min(history_size, the.count + 1);
}

void clearHistory() {
    the.count = 0;
    the.next = 0;
}

void setSceneMessage(const std::string& message) { the.scene_message = message; }

bool mouseButton(int button, int state, int x, int y, int left) {
    if (!the.shown || !the.ready) return false;
    if (state == GLUT_DOWN && x < left) return false;
    queue({Event::button, button, state == GLUT_DOWN, x, y, modifiersNow()});
    return true;
}

bool motion(int x, int y) {
    if (!the.shown || !the.ready) return false;
    queue({Event::move, 0, false, x, y});
    return true;
}

void passiveMotion(int x, int y, int left) {
    if (!the.shown || !the.ready) return;
    const bool over = x >= left;
    if (!over && !the.over) return;
    the.over = over;
    // Leaving the panel, the pointer is nowhere ImGui would hover.
    queue({Event::move, 0, false, over ? x : -100000, over ? y : -100000});
}

// ImGui says so only from the frame after the one that drew the field, so a
// key typed right after the field appeared would otherwise be the window's.
bool takesKeys() { return the.shown && the.ready && the.typing; }

void keyboard(unsigned char key, bool down) {
    if (!the.ready) return;
    if (down && key >= 32 && key != 127) ImGui::GetIO().AddInputCharacter(key);
    queue({Event::key, key, down, 0, 0, modifiersNow()});
}

void special(int key, bool down) {
    if (!the.ready) return;
    queue({Event::special_key, key, down, 0, 0, modifiersNow()});
}

Requests draw(const State& s, int left, int w, int h) {
    Requests out;
    if (!the.shown || !the.ready || w <= left || h <= 0) return out;
    feedEvents();
    if (the.settle_frames > 0) --the.settle_frames;
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGLUT_NewFrame();
    ImGui::SetNextWindowPos(ImVec2(static_cast<float>(left), 0.0f));
    ImGui::SetNextWindowSize(ImVec2(static_cast<float>(w - left), static_cast<float>(h)));
    const ImGuiWindowFlags fixed = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
    ImGui::Begin("controls", nullptr, fixed);
    sceneSection(s, out);
    ImGui::Separator();
    simulationSection(s, out);
    ImGui::Separator();
    runSection(s, out);
    physicsSection(s, out);
    plotsSection();
    keysSection(s);
    // Sections still to come go here, each under its own header: video
    // recording, saved states and export.
    ImGui::End();
    // A field being edited asks for text input in the next frame.
    the.typing = ImGui::GetCurrentContext()->WantTextInputNextFrame == 1;
    ImGui::Render();
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    // The scene drawing sets its own colours, but leaves white current.
    glColor4d(1, 1, 1, 1);
    return out;
}

bool wantsFrame() { return the.shown && (!the.events.empty() || the.settle_frames > 0); }

}  // namespace panel
