#!/usr/bin/env bash
# The Windows zip as a musician gets it: unpacked into an empty folder, it
# holds what README-windows.txt says, and kotu-hub.exe runs from there under
# wine with nothing else beside it. As a MinGW developer gets it: a C host
# built against the unpacked zip with find_package(kotu) (CMAKE_PREFIX_PATH
# and the project's toolchain file) and with pkg-config, and against a
# prefix that `cmake --install` of this build filled, each run under wine.
#   zip_test.sh ZIP win32|win64 KOTU_WINE_SH VERSION SOURCE_DIR BUILD_DIR TOOLCHAIN_FILE TRIPLE
set -euo pipefail
zip=$1 arch=$2 wine_sh=$3 version=$4 source=$5 build=$6 toolchain=$7 triple=$8
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -f "$zip" ] || fail "no $zip (the target kotu_windows_zip makes it)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unzip -q "$zip" -d "$dir"

name=kotu-$version-$arch
# Beside the public headers (whichever the library has), exactly these; the
# .NET binding (with its XML documentation) where the build makes one.
expected="$name/README-windows.txt
$name/kotu-hub.exe
$name/kotu.dll
$name/lib/cmake/kotu/kotuConfig.cmake
$name/lib/cmake/kotu/kotuConfigVersion.cmake
$name/lib/libkotu.dll.a
$name/lib/pkgconfig/kotu.pc"
got=$(cd "$dir" && find . -type f ! -path "./$name/include/*" ! -name KoTUCLI.dll ! -name KoTUCLI.xml |
  sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "the zip holds
$got
instead of
$expected"
for h in host/kotu_cli.h host/callback_slot.h host/export.h; do
  [ -f "$dir/$name/include/kotu/$h" ] || fail "no include/kotu/$h in the zip"
done
others=$(cd "$dir/$name/include" && find . -type f ! -name '*.h')
[ -z "$others" ] || fail "include/ holds more than headers: $others"

out=$("$wine_sh" "$arch" "$dir/$name/kotu-hub.exe" --version) || fail "kotu-hub.exe --version failed"
[ "$out" = "kotu-hub $version
MIDI systems: Windows MIDI" ] || fail "kotu-hub.exe --version said: $out"
"$wine_sh" "$arch" "$dir/$name/kotu-hub.exe" --list-ports 2>/dev/null | grep -Eq '^(No MIDI ports on Windows MIDI\.|MIDI input ports on Windows MIDI:)$' ||
  fail "kotu-hub.exe --list-ports printed neither the ports nor that there are none"
if [ -f "$build/bin/KoTUCLI.dll" ]; then
  for f in KoTUCLI.dll KoTUCLI.xml; do [ -f "$dir/$name/$f" ] || fail "no $f in the zip"; done
fi

# A C host against what a MinGW developer has: HOW is find-package or
# pkg-config, PREFIX the unpacked zip's folder or an installed prefix, DLL
# where kotu.dll lies there. It must build, link kotu.dll, and run under
# wine (an engine started and disposed of, its input being empty).
host() {
  local how=$1 prefix=$2 dll=$3 out=$dir/host-$1-$(basename "$2")
  mkdir -p "$out"
  cp "$source/examples/c_host.c" "$out/"
  if [ "$how" = find-package ]; then
    cat >"$out/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(zip_host LANGUAGES C CXX)
find_package(kotu 1.0 REQUIRED)
add_executable(c_host c_host.c)
target_link_libraries(c_host PRIVATE kotu::kotu)
CMAKE
    cmake -S "$out" -B "$out/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
      >"$out/log" 2>&1 || { cat "$out/log"; fail "find_package(kotu) in $prefix with the toolchain"; }
    cmake --build "$out/build" >>"$out/log" 2>&1 || { cat "$out/log"; fail "building the host against $prefix"; }
    mv "$out/build/c_host.exe" "$out/"
  else
    # shellcheck disable=SC2046
    "$triple-gcc-posix" -std=c89 "$out/c_host.c" $(PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --cflags --libs kotu) \
      -o "$out/c_host.exe" || fail "the pkg-config host against $prefix"
  fi
  cp "$dll" "$out/"
  local said
  said=$("$wine_sh" "$arch" "$out/c_host.exe" </dev/null 2>&1) || fail "the host built with $how against $prefix: $said"
  [[ $said == *"Exiting master."* ]] || fail "the host built with $how against $prefix did not run an engine: $said"
}
host find-package "$dir/$name" "$dir/$name/kotu.dll"
host pkg-config "$dir/$name" "$dir/$name/kotu.dll"
cmake --install "$build" --prefix "$dir/installed" >/dev/null || fail "cmake --install $build"
host find-package "$dir/installed" "$dir/installed/bin/kotu.dll"
echo "PASS: $name.zip unpacks and runs"
