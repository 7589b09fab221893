#!/usr/bin/env bash
# The tests of kotu-hub.exe's Windows MIDI ports under wine, whose winmm
# driver shows the ALSA sequencer's ports as Windows MIDI ports: runs them in
# the virtual machine of scripts/vm/run.sh, none of them allowed to skip.
#
#   scripts/vm/winmm-tests.sh LINUX_BUILD WIN32_BUILD WIN64_BUILD [GTEST ARGS...]
#
# LINUX_BUILD is a build with kotu-hub's local MIDI (-DKOTU_HUB_MIDI=ON),
# which builds kotu_winmm_tests and kotu_midi_probe; the Windows builds have
# kotu-hub.exe and kotu.dll. A wine prefix for each architecture is made here
# once (scripts/vm/wine-prefix.sh; wineboot under the machine's emulation
# takes minutes) and copied, with the programs, onto the machine's tmpfs
# (wine reads a program from the 9p share as zeros). Exit status 0 when every
# test passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ $# -lt 3 ]; then
  echo "usage: scripts/vm/winmm-tests.sh LINUX_BUILD WIN32_BUILD WIN64_BUILD [GTEST ARGS...]" >&2
  exit 2
fi
linux=$(cd "$1" && pwd)
win32=$(cd "$2" && pwd)
win64=$(cd "$3" && pwd)
shift 3
missing=0
for file in "$linux/tests/apps/kotu_winmm_tests" "$linux/tests/apps/kotu_midi_probe" \
  "$win32/apps/hub/kotu-hub.exe" "$win32/bin/kotu.dll" "$win64/apps/hub/kotu-hub.exe" "$win64/bin/kotu.dll"; do
  if [ ! -f "$file" ]; then
    echo "scripts/vm/winmm-tests.sh: $file is not built" >&2
    missing=1
  fi
done
[ $missing -eq 0 ] || exit 2

cache=${KOTU_VM_CACHE:-$PWD/build/vm}
for arch in win32 win64; do
  scripts/vm/wine-prefix.sh "$arch" "$cache/wine-$arch"
  tar -C "$cache" -cf "$cache/wine-$arch.tar" "wine-$arch"
done

export KOTU_NO_SKIP=1 GTEST_COLOR=no
export KOTU_VM_ENV="KOTU_NO_SKIP GTEST_COLOR"
exec scripts/vm/run.sh --timeout "${KOTU_VM_TIMEOUT:-1800}" -- /bin/bash -c '
  set -e
  cache=$1 linux=$2 win32=$3 win64=$4
  shift 4
  export KOTU_WINMM_DIR=/tmp/kotu-winmm
  mkdir -p "$KOTU_WINMM_DIR/home" "$KOTU_WINMM_DIR/win32" "$KOTU_WINMM_DIR/win64"
  cp "$win32/apps/hub/kotu-hub.exe" "$win32/bin/kotu.dll" "$KOTU_WINMM_DIR/win32/"
  cp "$win64/apps/hub/kotu-hub.exe" "$win64/bin/kotu.dll" "$KOTU_WINMM_DIR/win64/"
  for arch in win32 win64; do tar -C "$KOTU_WINMM_DIR" -xf "$cache/wine-$arch.tar"; done
  set +e
  exec "$linux/tests/apps/kotu_winmm_tests" "$@"' bash "$cache" "$linux" "$win32" "$win64" "$@"
