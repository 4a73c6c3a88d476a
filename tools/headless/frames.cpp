#include "frames.h"

#include <GL/gl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <cstring>
#include <memory>
#include <vector>

#include "image/bmp.h"
#include "io/video.h"
#include "sim/flip2d.h"
#include "offscreen.h"
#include "image/png_file.h"
#include "runner.h"
#include "viewer/draw.h"
#include "legacy/default_world.h"

namespace frames {

namespace {

bool context_open = false;
bool pictures_on = false;  // --frames
std::string frame_folder;
int frame_every = 10;
headless::FrameFormat frame_format = headless::FrameFormat::png;
int current_step = 0;
int name_digits = 6;
std::string failure;
double capture_ms = 0.0;
std::vector<unsigned char> pixels;
// --video: the writer and which steps it takes.
brisel::io::VideoWriter video;
std::unique_ptr<brisel::io::FrameClock> video_clock;
int video_fps = 30;
int video_origin = 0;  // the step of frame 0

std::string framePath(int step) {
    const char* extension = frame_format == headless::FrameFormat::png ? "png" : "bmp";
    return frame_folder + "/" + headless::frameName(step, name_digits, extension);
}

// The context, the view and blending the window uses, and the hook that
// draws at every step's drawing point; once, for pictures and video alike.
bool openContext(std::string& error) {
    if (context_open) return true;
    if (!offscreen::open(width, height, error)) return false;
    pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    glClearColor(0, 0, 0, 1);
    draw::setupView(width, height);
    draw::setupBlending();
    context_open = true;
    return true;
}

void savePicture(int step) {
    // glReadPixels delivers the bottom row first, which is the first row
    // of a BMP file and the last of a PNG file.
    const std::string path = framePath(step);
    if (frame_format == headless::FrameFormat::png) {
        std::string why;
        if (!png_file::write(path, pixels, width, height, 4, png_file::Rows::bottom_up, why))
            failure = "--frames: cannot write " + path + ": " + why;
    } else {
        errno = 0;
        if (!write_bmp(path.c_str(), pixels.data(), width, height, true))
            failure = "--frames: cannot write " + path +
                      (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    }
}

// The frames of the video due at `step`: the same picture as often as the
// frame clock asks (more than once only above 166 frames a second).
void feedVideo(int frames) {
    for (int k = 0; k < frames && failure.empty(); ++k) {
        std::string why;
        if (!video.frame(pixels.data(), why)) failure = "--video: " + why;
    }
}

// Draws into a buffer cleared to black, as the window's display callback
// clears it. The overlay text is not drawn: it needs GLUT's bitmap font.
void drawAndRead() {
    // The view's margin is half a cell of the world's grid, which the
    // options set only after the context was made.
    draw::setupView(width, height);
    glClear(GL_COLOR_BUFFER_BIT);
    draw::scene();
    offscreen::readPixels(width, height, pixels.data());
}

// Runs inside flip2d::display at the point where the window draws.
void capture() {
    capture_ms = 0.0;
    if (!failure.empty()) return;
    const bool picture = pictures_on && current_step % frame_every == 0;
    const int frames = video_clock ? video_clock->due(current_step - video_origin) : 0;
    if (!picture && frames == 0) return;
    const auto begin = std::chrono::steady_clock::now();
    drawAndRead();
    if (picture) savePicture(current_step);
    feedVideo(frames);
    capture_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

// Creating a file is the only test that holds for every user (root
// passes any permission check) and every file system (read-only
// mounts, /proc).
bool takesFiles(const std::string& folder) {
    const std::string probe = folder + "/.brisel-headless-probe-" + std::to_string(::getpid());
    std::FILE* file = std::fopen(probe.c_str(), "wb");
    if (file == nullptr) return false;
    std::fclose(file);
    std::remove(probe.c_str());
    return true;
}

}  // namespace

bool checkFolder(const std::string& folder, std::string& error) {
    struct stat info;
    // A missing folder is made, with any missing parents, as mkdir -p does;
    // one that exists is used as it is.
    if (::stat(folder.c_str(), &info) != 0 && errno == ENOENT) {
        std::error_code made;
        std::filesystem::create_directories(folder, made);
        if (made) {
            error = "--frames: cannot make folder " + folder + ": " + made.message();
            return false;
        }
    }
    if (::stat(folder.c_str(), &info) != 0) {
        error = "--frames: cannot use folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = "--frames: " + folder + " is not a folder";
        return false;
    }
    if (!takesFiles(folder)) {
        error = "--frames: cannot write into folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool checkVideoFile(const std::string& path, std::string& error) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = "--video: " + path + " is a folder";
        return false;
    }
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "--video: cannot write " + path + ": its folder " + folder + " does not exist";
        return false;
    }
    if (!takesFiles(folder)) {
        error = "--video: cannot write into folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool start(const std::string& folder, int every, headless::FrameFormat format, std::string& error) {
    if (!openContext(error)) return false;
    pictures_on = true;
    frame_folder = folder;
    frame_every = every;
    frame_format = format;
    flip2d::setDrawHook(capture);
    return true;
}

bool startVideo(const std::string& path, int fps, std::string& error) {
    if (!openContext(error)) return false;
    // The pixels come as glReadPixels gives them: RGBA, bottom row first.
    if (!video.open(path, width, height, 4, true, fps, error)) return false;
    video_fps = fps;
    flip2d::setDrawHook(capture);
    return true;
}

void drawSetUp(int first_step, double step_seconds) {
    video_origin = first_step;
    if (!video.isOpen() || !failure.empty()) return;
    video_clock = std::make_unique<brisel::io::FrameClock>(video_fps, brisel::io::StepTime(step_seconds));
    const int frames = video_clock->due(0);
    if (frames == 0) return;
    drawAndRead();
    feedVideo(frames);
}

bool finishVideo(std::string& error) {
    error.clear();
    if (!video.isOpen()) return true;
    if (video.close(error)) return true;
    error = "--video: " + error;
    return false;
}

long long videoFrames() { return video.frames(); }

void setStep(int step) { current_step = step; }

void setLastStep(int step) { name_digits = headless::frameDigits(step); }

bool failed(std::string& error) {
    error = failure;
    return !failure.empty();
}

double lastCaptureMs() { return capture_ms; }

std::string renderer() { return offscreen::describe(); }

}  // namespace frames
