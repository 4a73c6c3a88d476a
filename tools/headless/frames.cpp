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
#include <vector>

#include "image/bmp.h"
#include "sim/flip2d.h"
#include "offscreen.h"
#include "image/png_writer.h"
#include "runner.h"
#include "viewer/draw.h"
#include "legacy/default_world.h"

namespace frames {

namespace {

std::string frame_folder;
int frame_every = 10;
headless::FrameFormat frame_format = headless::FrameFormat::png;
int current_step = 0;
int name_digits = 6;
std::string failure;
double capture_ms = 0.0;
std::vector<unsigned char> pixels;

std::string framePath(int step) {
    const char* extension = frame_format == headless::FrameFormat::png ? "png" : "bmp";
    return frame_folder + "/" + headless::frameName(step, name_digits, extension);
}

// Runs inside flip2d::display at the point where the window draws, into a
// buffer cleared to black as the window's display callback clears it. The
// overlay text is not drawn: it needs GLUT's bitmap font.
void capture() {
    capture_ms = 0.0;
    if (current_step % frame_every != 0 || !failure.empty()) return;
    const auto begin = std::chrono::steady_clock::now();
    // The view's margin is half a cell of the world's grid, which the
    // options set only after the context was made.
    draw::setupView(width, height);
    glClear(GL_COLOR_BUFFER_BIT);
    draw::scene();
    offscreen::readPixels(width, height, pixels.data());
    // glReadPixels delivers the bottom row first, which is the first row
    // of a BMP file and the last of a PNG file.
    const std::string path = framePath(current_step);
    if (frame_format == headless::FrameFormat::png) {
        std::string why;
        if (!png::write(path, pixels.data(), width, height, true, why)) failure = "cannot write " + path + ": " + why;
    } else {
        errno = 0;
        if (!write_bmp(path.c_str(), pixels.data(), width, height, true))
            failure =
                "cannot write " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    }
    capture_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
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
    // Creating a file is the only test that holds for every user (root
    // passes any permission check) and every file system (read-only
    // mounts, /proc).
    const std::string probe = folder + "/.brisel-headless-probe-" + std::to_string(::getpid());
    std::FILE* file = std::fopen(probe.c_str(), "wb");
    if (file == nullptr) {
        error = "--frames: cannot write into folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    std::remove(probe.c_str());
    return true;
}

bool start(const std::string& folder, int every, headless::FrameFormat format, std::string& error) {
    if (!offscreen::open(width, height, error)) return false;
    frame_folder = folder;
    frame_every = every;
    frame_format = format;
    pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    glClearColor(0, 0, 0, 1);
    draw::setupView(width, height);
    draw::setupBlending();
    flip2d::setDrawHook(capture);
    return true;
}

void setStep(int step) { current_step = step; }

void setLastStep(int step) { name_digits = headless::frameDigits(step); }

bool failed(std::string& error) {
    error = failure;
    return !failure.empty();
}

double lastCaptureMs() { return capture_ms; }

std::string renderer() { return offscreen::describe(); }

}  // namespace frames
