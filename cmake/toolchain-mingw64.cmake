# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, which has std::thread). Programs are linked statically (libstdc++,
# libgcc, winpthread) so that they run without mingw's DLLs; tests run under
# Wine through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELKET_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELKET_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKET_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKET_MINGW_TARGET}-windres)
set(CMAKE_AR ${VELKET_MINGW_TARGET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELKET_MINGW_TARGET}-ranlib CACHE FILEPATH "")

# Look for libraries and headers only in the mingw sysroot and in the trees
# named by CMAKE_FIND_ROOT_PATH / CMAKE_PREFIX_PATH, never in /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${VELKET_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Windows 10 is the oldest system the program supports.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
