#!/usr/bin/env bash
# Windows: the library and its tests cross-built with MinGW-w64 for 32-bit
# x86 (the primary target) and for x86-64, and the tests run under wine in a
# network namespace of their own (cmake/toolchains/kotu-wine-ctest.sh): the
# unit tests and the loopback tests (label loopback), which the Linux build
# runs as well, and the Windows-only ones (label win), kotu-hub.exe's among
# them.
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
