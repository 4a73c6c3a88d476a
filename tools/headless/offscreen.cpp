#include "offscreen.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <cstdio>

namespace offscreen {

namespace {

EGLDisplay display = EGL_NO_DISPLAY;
std::string platform_name;

bool hasExtension(const char* list, const std::string& name) {
    if (list == nullptr) return false;
    const std::string all = std::string(" ") + list + " ";
    return all.find(" " + name + " ") != std::string::npos;
}

std::string eglErrorText() {
    char text[32];
    std::snprintf(text, sizeof text, "EGL error 0x%04x", static_cast<unsigned>(eglGetError()));
    return text;
}

bool initialise(EGLDisplay candidate, const char* name) {
    if (candidate == EGL_NO_DISPLAY) return false;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(candidate, &major, &minor)) return false;
    display = candidate;
    platform_name = name;
    return true;
}

// Mesa's surfaceless platform needs neither a display server nor a GPU
// (it falls back to its software rasteriser); an EGL device is the other
// way to get a context without a display server.
bool openDisplay() {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) return false;
    if (hasExtension(client, "EGL_MESA_platform_surfaceless") &&
        initialise(getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr),
                   "surfaceless"))
        return true;
    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    if (hasExtension(client, "EGL_EXT_platform_device") && queryDevices != nullptr) {
        EGLDeviceEXT devices[16];
        EGLint count = 0;
        if (queryDevices(16, devices, &count)) {
            for (EGLint k = 0; k < count; ++k)
                if (initialise(getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[k], nullptr), "device"))
                    return true;
        }
    }
    return false;
}

bool chooseConfig(EGLConfig& config, std::string& error) {
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                        EGL_RED_SIZE,     8,               EGL_GREEN_SIZE,      8,
                                        EGL_BLUE_SIZE,    8,               EGL_ALPHA_SIZE,      8,
                                        EGL_NONE};
    EGLint configs = 0;
    if (!eglChooseConfig(display, config_attributes, &config, 1, &configs) || configs < 1) {
        error = "EGL (" + platform_name + ") has no 8-bit RGBA pbuffer configuration for OpenGL";
        return false;
    }
    return true;
}

EGLSurface makePbuffer(EGLConfig config, int w, int h, std::string& error) {
    const EGLint surface_attributes[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attributes);
    if (surface == EGL_NO_SURFACE)
        error = "cannot create a " + std::to_string(w) + " x " + std::to_string(h) + " EGL pbuffer: " +
                eglErrorText();
    return surface;
}

// The shared context of acquire() and its pbuffer.
EGLConfig shared_config = nullptr;
EGLContext shared_context = EGL_NO_CONTEXT;
EGLSurface shared_surface = EGL_NO_SURFACE;
int shared_w = 0, shared_h = 0;

// The display, desktop OpenGL and a configuration, and a context made with
// it: what both kinds of context start with. On failure returns
// EGL_NO_CONTEXT with a message.
EGLContext newContext(EGLConfig& config, std::string& error) {
    if (display == EGL_NO_DISPLAY && !openDisplay()) {
        error = "no EGL display without a display server (neither the surfaceless platform nor an EGL "
                "device is available; on Debian install libegl1 and libgl1-mesa-dri)";
        return EGL_NO_CONTEXT;
    }
    // The drawing is immediate mode, so it needs desktop OpenGL with the
    // compatibility profile (the default of a context that asks for no
    // version), not OpenGL ES.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        error = "EGL (" + platform_name + ") offers no desktop OpenGL: " + eglErrorText();
        return EGL_NO_CONTEXT;
    }
    if (!chooseConfig(config, error)) return EGL_NO_CONTEXT;
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT) error = "cannot create an OpenGL context: " + eglErrorText();
    return context;
}

}  // namespace

bool open(int w, int h, std::string& error) {
    EGLConfig config = nullptr;
    EGLContext context = newContext(config, error);
    if (context == EGL_NO_CONTEXT) return false;
    EGLSurface surface = makePbuffer(config, w, h, error);
    if (surface == EGL_NO_SURFACE) return false;
    if (!eglMakeCurrent(display, surface, surface, context)) {
        error = "cannot make the OpenGL context current: " + eglErrorText();
        return false;
    }
    return true;
}

bool acquire(int w, int h, bool& fresh, std::string& error) {
    fresh = false;
    if (shared_context == EGL_NO_CONTEXT) {
        shared_context = newContext(shared_config, error);
        if (shared_context == EGL_NO_CONTEXT) return false;
        fresh = true;
    }
    if (shared_surface == EGL_NO_SURFACE || shared_w != w || shared_h != h) {
        if (shared_surface != EGL_NO_SURFACE) {
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroySurface(display, shared_surface);
            shared_surface = EGL_NO_SURFACE;
        }
        shared_surface = makePbuffer(shared_config, w, h, error);
        if (shared_surface == EGL_NO_SURFACE) return false;
        shared_w = w;
        shared_h = h;
        fresh = true;
    }
    // The API is bound per thread.
    if (!eglBindAPI(EGL_OPENGL_API) ||
        !eglMakeCurrent(display, shared_surface, shared_surface, shared_context)) {
        error = "cannot make the OpenGL context current: " + eglErrorText();
        return false;
    }
    return true;
}

void release() {
    if (display != EGL_NO_DISPLAY) eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void readPixels(int w, int h, unsigned char* rgba) {
    // Rows of 4-byte pixels are always 4-byte aligned; set it anyway so
    // that no earlier state can pad the rows.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
}

std::string describe() {
    const GLubyte* renderer = glGetString(GL_RENDERER);
    return "EGL " + platform_name + ", " + (renderer ? reinterpret_cast<const char*>(renderer) : "unknown renderer");
}

}  // namespace offscreen
