#!/usr/bin/env bash
# kotu-hub.exe's Windows MIDI ports (winmm) under wine, which shows the ALSA
# sequencer's ports as Windows MIDI ports: in the virtual machine of stage
# 35-alsa-vm (scripts/vm/run.sh), on win32 and win64. Uses the plain build
# that the Linux stages share (kotu_build_plain: the tests, the probe) and
# the builds of stage 60-windows (kotu-hub.exe, kotu.dll), made here if
# those stages did not run; none of the tests may skip.
set -euo pipefail
. scripts/lib.sh

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  kotu_sudo dpkg --add-architecture i386
  kotu_sudo apt-get update -qq
fi
kotu_apt $(kotu_build_packages) $(kotu_midi_packages) $(kotu_mono_packages) $(kotu_suite_packages) qemu-system-x86 busybox-static g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix googletest wine wine32 wine64
kotu_build_plain
kotu_build build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake
kotu_build build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
start=$SECONDS
scripts/vm/winmm-tests.sh build/ci build/win32 build/win64
echo "the winmm tests ran in the virtual machine in $((SECONDS - start)) s"
