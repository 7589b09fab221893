#!/usr/bin/env bash
# A build that lacks a package its tests need says so: configured on this
# source tree where neither pkg-config (so no RtMidi) nor a C# compiler can be
# found, with the defaults, it has a test in the place of the local MIDI
# ports' tests and of the .NET binding's tests, which fails where skipping is
# forbidden and skips elsewhere, saying what is missing; asked for either
# (KOTU_HUB_MIDI=ON, KOTU_BUILD_DOTNET=ON), the configure fails; both left
# out on purpose, no such test.
#   left_out_test.sh SOURCE_DIR CMAKE CTEST MAKE_PROGRAM C_COMPILER CXX_COMPILER
set -euo pipefail
source=$1
cmake=$2
ctest=$3
make_program=$4
cc=$5
cxx=$6
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/kotu-left-out-XXXXXX)
trap 'rm -rf "$work"' EXIT
# On PATH only the assembler and the linker, which the compiler looks for there.
mkdir "$work/bin"
for tool in as ld ld.bfd ld.gold; do
  if command -v "$tool" >/dev/null; then ln -s "$(command -v "$tool")" "$work/bin/$tool"; fi
done

# configure NAME [CMAKE ARGS...]: configures into $work/NAME with none of
# the system's directories searched (PATH, CMake's own), so that nothing is
# found but what is given; its status in $status.
configure() {
  local name=$1
  shift
  status=0
  env -i HOME="$work" PATH="$work/bin" "$cmake" -S "$source" -B "$work/$name" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DGTest_DIR="$(gtest_dir)" "$@" >"$work/$name.log" 2>&1 || status=$?
}
gtest_dir() {
  local config
  config=$(find /usr/lib /usr/local/lib /usr/share -path '*/cmake/GTest/GTestConfig.cmake' -print -quit 2>/dev/null)
  [ -n "$config" ] || fail "no GTestConfig.cmake found"
  dirname "$config"
}
placeholders() { (cd "$work/$1" && "$ctest" -N) | sed -n 's/^ *Test *#[0-9]*: \(.*NotBuilt\)$/\1/p' | sort | tr '\n' ' '; }

configure defaults
[ "$status" -eq 0 ] || { cat "$work/defaults.log"; fail "the configure with the defaults failed"; }
grep -q 'kotu-hub: RtMidi not found, building it network-only' "$work/defaults.log" ||
  { cat "$work/defaults.log"; fail "the configure does not say that RtMidi is missing"; }
[ "$(placeholders defaults)" = "DotNetHost.NotBuilt MidiPortsTest.NotBuilt " ] ||
  fail "tests in the place of those not built: '$(placeholders defaults)'"
for test in MidiPortsTest.NotBuilt:librtmidi-dev DotNetHost.NotBuilt:mono-mcs; do
  name=${test%%:*}
  package=${test#*:}
  status=0
  (cd "$work/defaults" && env KOTU_NO_SKIP=1 "$ctest" -R "^$name\$" --output-on-failure) >"$work/no-skip.out" 2>&1 ||
    status=$?
  [ "$status" -ne 0 ] || { cat "$work/no-skip.out"; fail "$name passed where skipping is forbidden"; }
  grep -q "FAIL: not built: .*$package.*this run must not skip a test" "$work/no-skip.out" ||
    { cat "$work/no-skip.out"; fail "$name does not say what is missing"; }
  status=0
  (cd "$work/defaults" && env -u KOTU_NO_SKIP -u CI "$ctest" -R "^$name\$" -V) >"$work/skip.out" 2>&1 || status=$?
  grep -q "skipped: not built: .*$package" "$work/skip.out" && grep -q "$name .*Skipped" "$work/skip.out" ||
    { cat "$work/skip.out"; fail "$name does not skip where that is allowed"; }
done
# Configured again, the build still knows what it left out.
configure defaults
[ "$(placeholders defaults)" = "DotNetHost.NotBuilt MidiPortsTest.NotBuilt " ] ||
  fail "configured again: '$(placeholders defaults)'"

configure midi-on -DKOTU_HUB_MIDI=ON
[ "$status" -ne 0 ] && grep -q 'KOTU_HUB_MIDI is ON but RtMidi was not found' "$work/midi-on.log" ||
  { cat "$work/midi-on.log"; fail "KOTU_HUB_MIDI=ON without RtMidi configured (status $status)"; }
configure dotnet-on -DKOTU_BUILD_DOTNET=ON
[ "$status" -ne 0 ] && grep -q 'KOTU_BUILD_DOTNET is ON but no C# compiler was found' "$work/dotnet-on.log" ||
  { cat "$work/dotnet-on.log"; fail "KOTU_BUILD_DOTNET=ON without a C# compiler configured (status $status)"; }

configure off -DKOTU_HUB_MIDI=OFF -DKOTU_BUILD_DOTNET=OFF
[ "$status" -eq 0 ] || { cat "$work/off.log"; fail "the configure with both left out failed"; }
[ -z "$(placeholders off)" ] || fail "left out on purpose, yet tests in their place: $(placeholders off)"
echo "left-out test passed"
