#!/usr/bin/env bash
# Windows: the library and its tests cross-built with MinGW-w64 for 32-bit
# x86 (the primary target) and for x86-64, and the tests run under wine in a
# network namespace of their own (cmake/toolchains/kotu-wine-ctest.sh): the
# unit tests and the loopback tests (label loopback), which the Linux build
# runs as well, and the Windows-only ones (label win), kotu-hub.exe's among
# them. Then the NuGet package with both Windows libraries (below).
set -euo pipefail
. scripts/lib.sh

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  kotu_sudo dpkg --add-architecture i386
  kotu_sudo apt-get update -qq
fi
kotu_apt $(kotu_build_packages) g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix googletest wine wine32 wine64 iproute2 util-linux procps unzip

for arch in win32 win64; do
  case $arch in
    win32) triple=i686-w64-mingw32 ;;
    win64) triple=x86_64-w64-mingw32 ;;
  esac
  kotu_banner "$triple: build"
  start=$SECONDS
  kotu_build "build/$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triple.cmake"
  echo "built in $((SECONDS - start)) s: $(ls "build/$arch"/kotu-*-"$arch".zip)"

  kotu_banner "$triple: tests under wine ($arch)"
  start=$SECONDS
  cmake/toolchains/kotu-wine-ctest.sh "build/$arch" "$arch" --timeout 300 -j "${KOTU_JOBS:-2}"
  echo "tests ran in $((SECONDS - start)) s"
done

# The NuGet package KoTU with the native library of each runtime: this
# stage's two kotu.dll beside a Linux x86-64 build's libkotu.so (the .NET SDK
# packs it, CMake's target kotu_nuget), then used as a .NET developer uses it
# (tests/packaging/nuget_user_path.sh: a console project outside the tree
# adds it from a folder feed and exchanges MIDI with kotu-remote).
kotu_banner "the NuGet package for linux-x64, win-x86 and win-x64"
start=$SECONDS
kotu_build build/nuget -DKOTU_BUILD_TESTS=OFF -DKOTU_BUILD_EXAMPLES=OFF \
  -DKOTU_NUGET_WIN_X86="$PWD/build/win32/bin/kotu.dll" -DKOTU_NUGET_WIN_X64="$PWD/build/win64/bin/kotu.dll"
cmake --build build/nuget --target kotu_nuget
package=$(ls build/nuget/packages/KoTU.*.nupkg)
bash tests/packaging/nuget_user_path.sh "$PWD" "$package" build/nuget/apps/remote/kotu-remote win-x86 win-x64
echo "packed and tested in $((SECONDS - start)) s: $package"
