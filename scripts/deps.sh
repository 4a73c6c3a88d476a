#!/usr/bin/env bash
# Installs, with apt-get, whichever of the given Debian packages are
# missing. Uses sudo when not run as root. Sourced by the other scripts.
install_missing() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and running the program needs (with the library's Python
# module: Python's headers, pybind11 and NumPy).
BUILD_PACKAGES=(g++ cmake make pkg-config libgsl-dev freeglut3-dev libgl-dev libglu1-mesa-dev libx11-dev
                libgl1-mesa-dri libegl-dev libegl-mesa0 nlohmann-json3-dev libpng-dev libcli11-dev
                python3-dev pybind11-dev python3-numpy libimgui-dev)
# What the tests and benchmarks need on top: GoogleTest, Google Benchmark,
# a virtual X server with input and screenshots for the window tests,
# gnuplot for the sheet report; gdb, which holds the headless runner in its
# set-up to hand it a signal there; clang with LLVM's OpenMP runtime (and its
# Archer tool) and sanitizer runtimes for the ThreadSanitizer run; pytest,
# matplotlib and PIL for the Python module's tests and example; VTK's Python
# readers for the exported files, and ffmpeg (with ffprobe) for the videos.
# The programs themselves need ffmpeg only to record a video.
TEST_PACKAGES=(libgtest-dev libbenchmark-dev xvfb xauth xdotool imagemagick x11-utils python3 gnuplot-nox gdb
               clang libomp-dev libclang-rt-dev python3-pytest python3-matplotlib python3-pil python3-vtk9 ffmpeg)
