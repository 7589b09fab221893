# Cross-builds KoTU for 64-bit x86 Windows with Debian's MinGW-w64 (package
# g++-mingw-w64-x86-64-posix); tests run under 64-bit wine (wine64).
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KOTU_MINGW_TRIPLE x86_64-w64-mingw32)
set(KOTU_WINEARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
