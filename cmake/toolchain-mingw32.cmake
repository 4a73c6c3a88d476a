# Cross-compiling for 32-bit Windows with Debian's MinGW-w64 toolchain
# (package g++-mingw-w64-i686). Libraries built for the target (GSL, freeglut,
# GoogleTest) are found through CMAKE_PREFIX_PATH / CMAKE_FIND_ROOT_PATH,
# which the caller sets to their install prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(_mingw i686-w64-mingw32)
# The posix threading flavour of the compiler gives the complete C++ thread
# library (std::thread, std::mutex); prefer it when it is installed.
find_program(_mingw_cxx NAMES ${_mingw}-g++-posix ${_mingw}-g++ REQUIRED)
find_program(_mingw_cc NAMES ${_mingw}-gcc-posix ${_mingw}-gcc REQUIRED)
set(CMAKE_C_COMPILER ${_mingw_cc})
set(CMAKE_CXX_COMPILER ${_mingw_cxx})
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# Look for headers and libraries only in the target's roots; programs still
# come from the build machine. The caller's prefix comes first: the toolchain
# ships an import library libglut.a for the old glut32.dll, which must not
# shadow the freeglut built for this target.
list(PREPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH} /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run the cross-built programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
