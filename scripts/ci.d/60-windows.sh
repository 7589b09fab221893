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
kotu_apt $(kotu_build_packages) $(kotu_midi_packages) $(kotu_mono_packages) g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix googletest wine wine32 wine64 iproute2 util-linux procps $(kotu_nuget_packages)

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
# stage's two kotu.dll beside the libkotu.so of the plain build that the
# Linux stages share (build/ci, configured with kotu_plain_options; where
# none of them ran, only the library and kotu-remote are built here), packed
# by the .NET SDK (CMake's target kotu_nuget), then used as a .NET developer
# uses it (tests/packaging/nuget_user_path.sh: a console project outside the
# tree adds it from a folder feed and exchanges MIDI with kotu-remote). The
# plain build names the two Windows libraries only for this package: the
# configuring after it, and every kotu_build_plain, unnames them again.
kotu_banner "the NuGet package for linux-x64, win-x86 and win-x64"
start=$SECONDS
kotu_configure build/ci "${kotu_plain_options[@]}" \
  -DKOTU_NUGET_WIN_X86="$PWD/build/win32/bin/kotu.dll" -DKOTU_NUGET_WIN_X64="$PWD/build/win64/bin/kotu.dll"
cmake --build build/ci -j "${KOTU_JOBS:-2}" --target kotu kotu-remote kotu_nuget
mkdir -p build/nuget
rm -f build/nuget/KoTU.*.nupkg
cp build/ci/packages/KoTU.*.nupkg build/nuget/
kotu_configure build/ci "${kotu_plain_options[@]}"
package=$(ls build/nuget/KoTU.*.nupkg)
bash tests/packaging/nuget_user_path.sh "$PWD" "$package" build/ci/apps/remote/kotu-remote win-x86 win-x64
echo "packed and tested in $((SECONDS - start)) s: $package"
