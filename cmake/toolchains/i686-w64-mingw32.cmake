# Cross-builds KoTU for 32-bit x86 Windows with Debian's MinGW-w64 (package
# g++-mingw-w64-i686-posix); tests run under 32-bit wine (wine32).
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KOTU_MINGW_TRIPLE i686-w64-mingw32)
set(KOTU_WINEARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
