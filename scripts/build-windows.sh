#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program on Debian and tests it under Wine,
# from a machine that may have nothing installed:
#   1. apt: the i386 architecture (for Wine), a deb-src entry, MinGW-w64,
#      Wine, a virtual X server and the tools of the window test;
#   2. GSL (as a DLL) and freeglut from Debian's own source packages, and
#      GoogleTest from Debian's googletest sources, all built for
#      i686-w64-mingw32 into one prefix;
#   3. brisel.exe and brisel_tests.exe, with the DLLs they need gathered in
#      BUILD_DIR/dist (what a Windows user copies);
#   4. the unit tests under Wine, then the window test under Wine on Xvfb.
# Prints how long each stage took.
#
# Usage: scripts/build-windows.sh [BUILD_DIR]     (default: build-windows)
# Runs apt-get as root (through sudo when not root) only if something is
# missing. A second run in the same BUILD_DIR reuses the built dependencies.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-$root/build-windows}" && cd "${1:-$root/build-windows}" && pwd)"
host=i686-w64-mingw32
jobs="$(nproc)"
deps="$out/deps"
prefix="$deps/prefix"
toolchain="$root/cmake/toolchain-mingw32.cmake"
# The same rounding as the program itself (see CMakeLists.txt): SSE2, not x87.
target_cflags="-O2 -msse2 -mfpmath=sse"

timings=()
stage_started=$SECONDS
stage() {  # stage NAME: closes the running stage's clock, starts the next
    echo "== $1 =="
    stage_name="$1"
    stage_started=$SECONDS
}
stage_done() {
    local took=$(( SECONDS - stage_started ))
    timings+=("$(printf '%-34s %4d s' "$stage_name" "$took")")
    echo "-- $stage_name: $took s"
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# logged LOG COMMAND...: runs the command with its output in LOG (the
# third-party builds' own warnings stay there); on failure shows its end.
logged() {
    local log="$1"
    shift
    if ! "$@" >>"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "failed: $* (whole output in $log)" >&2
        exit 1
    fi
}

# ---- 1. packages ---------------------------------------------------------
stage "apt packages"
packages=(cmake make dpkg-dev patch xz-utils g++-mingw-w64-i686 googletest nlohmann-json3-dev
          wine wine32:i386 libgl1:i386 libglx-mesa0:i386 libgl1-mesa-dri:i386
          xvfb xauth xdotool imagemagick x11-utils)
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
    need_update=1
fi
# apt-get source needs source indexes: mirror the machine's own Debian
# entries (same mirrors, suites and keys) as deb-src, unless some exist.
if ! grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
    . /etc/os-release
    codename="$VERSION_CODENAME"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        awk -v cn="$codename" 'BEGIN { RS = ""; FS = "\n" }
            {
                is_deb = 0; ours = 0; text = ""
                for (i = 1; i <= NF; i++) {
                    line = $i
                    if (line ~ /^[[:space:]]*#/) continue
                    if (line ~ /^Types:/) {
                        if (line ~ /[[:space:]]deb([[:space:]]|$)/) is_deb = 1
                        line = "Types: deb-src"
                    }
                    if (line ~ /^Suites:/) {
                        n = split(substr(line, 8), w, /[[:space:]]+/)
                        for (k = 1; k <= n; k++)
                            if (w[k] == cn || index(w[k], cn "-") == 1) ours = 1
                    }
                    text = text line "\n"
                }
                if (is_deb && ours) printf "%s\n", text
            }' "$f"
    done >"$deps.sources.tmp" 2>/dev/null || true
    if [ -s "$deps.sources.tmp" ]; then
        $sudo cp "$deps.sources.tmp" /etc/apt/sources.list.d/brisel-deb-src.sources
    fi
    if [ -e /etc/apt/sources.list ]; then
        awk -v cn="$codename" '$1 == "deb" {
                for (k = 2; k <= NF; k++)
                    if ($k == cn || index($k, cn "-") == 1) { sub(/^deb/, "deb-src"); print; next }
            }' /etc/apt/sources.list >"$deps.list.tmp"
        if [ -s "$deps.list.tmp" ]; then
            $sudo cp "$deps.list.tmp" /etc/apt/sources.list.d/brisel-deb-src.list
        fi
    fi
    rm -f "$deps.sources.tmp" "$deps.list.tmp"
    need_update=1
fi
missing=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] || need_update=1
if [ "$need_update" -eq 1 ]; then
    $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
stage_done

# Wine: a 32-bit prefix of this build's own, quiet, without the Mono and
# Gecko installers; it finds the DLLs in the prefix's bin directory.
export WINEARCH=win32
export WINEPREFIX="$out/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="Z:${prefix//\//\\}\\bin"
# Whatever happens, leave no Wine server of this prefix behind.
trap 'wineserver -k 2>/dev/null || true' EXIT

stage "wine prefix"
if [ ! -e "$WINEPREFIX/system.reg" ]; then
    DISPLAY="" wineboot --init >/dev/null 2>&1
    wineserver -w
fi
stage_done

# ---- 2. dependencies for the target ----------------------------------------
mkdir -p "$deps/src"
stage "sources (apt-get source)"
if [ ! -e "$deps/src/.fetched" ]; then
    rm -rf "$deps/src" && mkdir -p "$deps/src"
    (cd "$deps/src" && apt-get source -qq gsl freeglut 2>&1 | grep -v "unsandboxed as root" || true)
    ls -d "$deps/src"/gsl-*/ "$deps/src"/freeglut-*/ >/dev/null
    touch "$deps/src/.fetched"
fi
stage_done

stage "GSL (DLL)"
if [ ! -e "$prefix/.gsl" ]; then
    gsl_src="$(ls -d "$deps/src"/gsl-*/ | head -n 1)"
    rm -rf "$deps/gsl-build" "$deps/gsl.log" && mkdir -p "$deps/gsl-build"
    cd "$deps/gsl-build"
    # libgcc is linked into the DLLs, so they need no libgcc_s DLL.
    logged "$deps/gsl.log" "$gsl_src/configure" --host=$host --prefix="$prefix" \
        --enable-shared --disable-static CC="$host-gcc -static-libgcc" CFLAGS="$target_cflags"
    # The library and its headers only: the manual's sources are not in
    # Debian's source package.
    sed -i '/^SUBDIRS = /s/ doc$//' Makefile
    logged "$deps/gsl.log" make -j"$jobs"
    logged "$deps/gsl.log" make install
    cd "$root"
    touch "$prefix/.gsl"
fi
stage_done

stage "freeglut"
if [ ! -e "$prefix/.freeglut" ]; then
    glut_src="$(ls -d "$deps/src"/freeglut-*/ | head -n 1)"
    rm -rf "$deps/freeglut-build" "$deps/freeglut.log"
    # Built as the GLUT replacement (GL/glut.h, libglut.dll), shared only.
    logged "$deps/freeglut.log" cmake -S "$glut_src" -B "$deps/freeglut-build" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_SHARED_LINKER_FLAGS=-static-libgcc \
        -DFREEGLUT_REPLACE_GLUT=ON -DFREEGLUT_BUILD_STATIC_LIBS=OFF \
        -DFREEGLUT_BUILD_DEMOS=OFF -DFREEGLUT_GLES=OFF
    logged "$deps/freeglut.log" cmake --build "$deps/freeglut-build" -j"$jobs"
    logged "$deps/freeglut.log" cmake --install "$deps/freeglut-build"
    touch "$prefix/.freeglut"
fi
stage_done

stage "GoogleTest"
if [ ! -e "$prefix/.gtest" ]; then
    rm -rf "$deps/gtest-build" "$deps/gtest.log"
    logged "$deps/gtest.log" cmake -S /usr/src/googletest -B "$deps/gtest-build" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
    logged "$deps/gtest.log" cmake --build "$deps/gtest-build" -j"$jobs"
    logged "$deps/gtest.log" cmake --install "$deps/gtest-build"
    touch "$prefix/.gtest"
fi
stage_done

stage "nlohmann-json (headers)"
# Header-only and the same for every target: the build machine's copy of
# Debian's package, placed in the prefix where the cross-build looks.
if [ ! -e "$prefix/.json" ]; then
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    touch "$prefix/.json"
fi
stage_done

# ---- 3. the program ------------------------------------------------------
stage "brisel.exe, brisel_tests.exe"
cmake -S "$root" -B "$out/brisel" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release -DBRISEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$out/brisel" -j"$jobs"
rm -rf "$out/dist" && mkdir -p "$out/dist"
cp "$out/brisel/brisel.exe" "$prefix"/bin/*.dll "$out/dist/"
echo "dist: $(cd "$out/dist" && echo *)"
# Everything the program loads must be a DLL of Windows itself or one of
# those shipped beside it.
for dll in $("$host-objdump" -p "$out/dist/brisel.exe" | awk '/DLL Name:/ {print $3}'); do
    case "${dll,,}" in
        kernel32.dll | msvcrt.dll | opengl32.dll | user32.dll | gdi32.dll) ;;
        *) [ -e "$out/dist/$dll" ] || { echo "brisel.exe needs $dll, which is not in dist" >&2; exit 1; } ;;
    esac
done
stage_done

# ---- 4. tests under Wine -----------------------------------------------------
stage "unit tests under Wine"
wine "$out/brisel/tests/brisel_tests.exe"
# The next Wine program runs on another X display: let this server end first.
wineserver -w
stage_done

stage "window test under Wine"
bash "$root/tests/windows/window_quit_e.sh" wine "$out/dist/brisel.exe"
stage_done

echo "== times =="
printf '%s\n' "${timings[@]}"
printf '%-34s %4d s\n' "total" "$SECONDS"
