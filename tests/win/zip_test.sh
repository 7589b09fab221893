#!/usr/bin/env bash
# The Windows zip as a musician gets it: unpacked into an empty folder, it
# holds what README-windows.txt says, and kotu-hub.exe runs from there under
# wine with nothing else beside it.
#   zip_test.sh ZIP win32|win64 KOTU_WINE_SH VERSION
set -euo pipefail
zip=$1 arch=$2 wine_sh=$3 version=$4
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
# .NET binding where the build makes one.
expected="$name/README-windows.txt
$name/kotu-hub.exe
$name/kotu.dll
$name/lib/libkotu.dll.a"
got=$(cd "$dir" && find . -type f ! -path "./$name/include/*" ! -name KoTUCLI.dll | sed 's|^\./||' | LC_ALL=C sort)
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
echo "PASS: $name.zip unpacks and runs"
