#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, then programs built against what
# it put there: the example hosts (C++ and C) with find_package(kotu) (shared
# and static) and with pkg-config, each run in a network namespace of its own; the
# installed kotu-hub, its man page and its systemd units.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
. "$source/scripts/lib.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  why="running the hosts in network namespaces of their own needs root"
  kotu_no_skip && fail "$why (this run must not skip a test: KOTU_NO_SKIP or CI=true is set)"
  echo "skipped: $why"
  exit 77
fi
work=$(mktemp -d /tmp/kotu-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
# A tool the test can do without, except where skipping is forbidden.
have() {
  command -v "$1" >/dev/null && return 0
  kotu_no_skip && fail "$1 is not installed"
  echo "note: $1 is not installed, its check is left out"
  return 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

libdir=$(dirname "$(find "$prefix" -name libkotu.so.1 -print -quit)")
[ -d "$libdir" ] || fail "no libkotu.so.1 installed"
for f in bin/kotu-hub bin/kotu-remote share/man/man1/kotu-remote.1 include/kotu/host/kotu_c.h include/kotu/host/kotu_cli.h include/kotu/host/callback_slot.h include/kotu/host/reader_epochs.h include/kotu/host/export.h \
         include/kotu/host/remote_address.h include/kotu/host/thread_annotations.h include/kotu/remote/remote_endpoint.h \
         share/man/man1/kotu-hub.1 lib/systemd/system/kotu-hub.service lib/systemd/user/kotu-hub.service \
         share/doc/kotu/examples/kotu-hub.conf share/doc/kotu/examples/kotu-remote.conf; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
for f in libkotu.a libkotu.so libkotu.so.1 pkgconfig/kotu.pc cmake/kotu/kotuConfig.cmake \
         cmake/kotu/kotuConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || fail "$libdir/$f is not installed"
done
[ -z "$(find "$prefix/include" -name '*.h' ! -path '*/kotu/host/*' ! -path '*/kotu/remote/remote_endpoint.h')" ] ||
  fail "headers beyond the public ones"
# The remote endpoint's header stands on the installed headers alone, in C++17.
printf '#include <remote/remote_endpoint.h>\nint main() { KoTUCLI::RemoteEndpoint e; return e.Open().empty(); }\n' \
  >"$work/remote.cpp"
c++ -std=c++17 -fsyntax-only -I"$prefix/include/kotu" "$work/remote.cpp" || fail "remote/remote_endpoint.h does not compile alone"

# Runs a host built against the package in a network namespace of its own:
# one Enter plays a note, the end of the input disposes.
run_host() {
  local exe=$1
  shift
  printf '\n' | env "$@" unshare -n sh -c 'ip link set lo up && exec "$0"' "$exe" >"$work/out" 2>"$work/err" ||
    { cat "$work/out" "$work/err"; fail "$exe exited with $?"; }
  grep -qx 'Note on: 60 (velocity: 100)' "$work/out" || { cat "$work/out"; fail "$exe: no Note on line"; }
  grep -qx 'Note off: 60 (velocity: 0)' "$work/out" || fail "$exe: no Note off line"
  grep -q 'Exiting master.' "$work/out" || fail "$exe: did not dispose"
}

# find_package(kotu): the examples as they are (kotu::kotu, the shared
# library), the C++ host and the C host.
cmake -S "$source/examples" -B "$work/find-package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find-package" >/dev/null
for exe in "$work/find-package/kotu_example_host" "$work/find-package/kotu_example_c_host"; do
  [[ $(ldd "$exe") == *"libkotu.so.1 => $libdir/libkotu.so.1 "* ]] || { ldd "$exe"; fail "not linked to the installed libkotu.so.1"; }
  run_host "$exe"
done
# Installed elsewhere, they still find the library (no LD_LIBRARY_PATH).
cmake --install "$work/find-package" --prefix "$work/app-prefix" >/dev/null
for exe in "$work/app-prefix/bin/kotu_example_host" "$work/app-prefix/bin/kotu_example_c_host"; do
  [[ $(ldd "$exe") == *"libkotu.so.1 => $libdir/libkotu.so.1 "* ]] || { ldd "$exe"; fail "the installed $exe does not find libkotu.so.1"; }
  run_host "$exe"
done

# find_package(kotu) with kotu::kotu_static.
mkdir -p "$work/static-src"
cat >"$work/static-src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(kotu_static_host LANGUAGES CXX)
find_package(kotu 1.0 REQUIRED)
add_executable(host "$source/examples/minimal_host.cpp")
target_link_libraries(host PRIVATE kotu::kotu_static)
CMAKE
cmake -S "$work/static-src" -B "$work/static" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/static" >/dev/null
[[ $(ldd "$work/static/host") != *libkotu* ]] || fail "kotu::kotu_static linked the shared library"
run_host "$work/static/host"

# pkg-config, from a copy of the prefix elsewhere: the .pc file finds its own.
cp -a "$prefix" "$work/moved"
moved_libdir=${libdir/$prefix/$work/moved}
export PKG_CONFIG_PATH=$moved_libdir/pkgconfig
[ "$(pkg-config --modversion kotu)" = 1.0.0 ] || fail "pkg-config --modversion"
# The lines of docs/embedding.md, as they stand: the .pc file names the
# library's directory as run-time search path, so the program finds the moved
# library without LD_LIBRARY_PATH.
# shellcheck disable=SC2046
(cd "$work" && cp "$source/examples/minimal_host.cpp" "$source/examples/c_host.c" . &&
  c++ -std=c++17 minimal_host.cpp $(pkg-config --cflags --libs kotu) -o pkg-config-host &&
  cc -std=c89 c_host.c $(pkg-config --cflags --libs kotu) -o pkg-config-c-host) ||
  fail "the pkg-config lines of docs/embedding.md do not build"
grep -qF 'c++ -std=c++17 minimal_host.cpp $(pkg-config --cflags --libs kotu) -o minimal_host' "$source/docs/embedding.md" &&
  grep -qF 'cc -std=c89 c_host.c $(pkg-config --cflags --libs kotu) -o c_host' "$source/docs/embedding.md" ||
  fail "docs/embedding.md no longer has the pkg-config lines this test builds"
for exe in "$work/pkg-config-host" "$work/pkg-config-c-host"; do
  [[ $(ldd "$exe") == *"libkotu.so.1 => $moved_libdir/"*"libkotu.so.1 "* ]] ||
    { ldd "$exe"; fail "$exe does not find the moved libkotu.so.1"; }
  run_host "$exe"
done

# The .NET binding where the build has it: KoTUCLI.dll with its XML
# documentation and mono's map, where docs/embedding.md says; a mono host
# compiled against the installed assembly runs with MONO_PATH alone (and the
# loader finding libkotu.so.1, here through LD_LIBRARY_PATH, as the doc says
# for a prefix outside the loader's path).
if [ -f "$build/bindings/dotnet/KoTUCLI.dll" ]; then
  for f in KoTUCLI.dll KoTUCLI.xml KoTUCLI.dll.config; do
    [ -f "$prefix/lib/cli/kotu/$f" ] || fail "lib/cli/kotu/$f is not installed"
  done
  grep -q '<member name="T:KoTUCLI.KoTU">' "$prefix/lib/cli/kotu/KoTUCLI.xml" || fail "KoTUCLI.xml documents no KoTUCLI.KoTU"
  grep -qF 'MONO_PATH=$prefix/lib/cli/kotu' "$source/docs/embedding.md" || fail "docs/embedding.md does not say where KoTUCLI.dll is"
  if have mcs && have mono; then
    cat >"$work/Host.cs" <<'CS'
using System;
using System.Threading;
using KoTUCLI;
static class Host
{
    static int Main()
    {
        var listening = new ManualResetEvent(false);
        using (var hub = new KoTU())
        {
            hub.SetStatusMessageCallback = text => { if (text.StartsWith("Listening on: ")) listening.Set(); };
            hub.InitializeInstance();
            if (!listening.WaitOne(10000)) return 1;
        }
        Console.WriteLine("the installed binding ran an engine");
        return 0;
    }
}
CS
    mcs -nologo -r:"$prefix/lib/cli/kotu/KoTUCLI.dll" -out:"$work/Host.exe" "$work/Host.cs" || fail "mcs against the installed KoTUCLI.dll"
    MONO_PATH=$prefix/lib/cli/kotu LD_LIBRARY_PATH=$libdir unshare -n sh -c 'ip link set lo up && exec mono "$0"' \
      "$work/Host.exe" >"$work/out" 2>&1 || { cat "$work/out"; fail "the mono host of the installed binding"; }
    grep -q "the installed binding ran an engine" "$work/out" || { cat "$work/out"; fail "the mono host said nothing"; }
  fi
fi

# The installed kotu-hub, its man page, its units.
# (Whole outputs into variables: grep -q in a pipe would cut the writer short.)
version=$("$prefix/bin/kotu-hub" --version)
[[ $version == "kotu-hub 1.0.0"$'\n'* ]] || fail "kotu-hub --version: $version"
help=$("$prefix/bin/kotu-hub" --help)
[[ $help == *"UDP ports 1802-1821"* ]] || fail "kotu-hub --help"
if have man; then
  warnings=$(MANWIDTH=80 man -l --warnings=w "$prefix/share/man/man1/kotu-hub.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page: $warnings"
  page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/kotu-hub.1" 2>/dev/null)
  [[ $page == *"UDP ports 1802"* ]] || fail "man page text"
  [[ $page == *"CONFIGURATION FILE"*"/etc/kotu/kotu-hub.conf"* ]] || fail "man page: the configuration file"
fi
# The units' command lines hold no option that would override the
# configuration file's; the example they name is the one installed, and the
# installed kotu-hub takes it as it is (--midi none on the command line: a
# usage error that comes only after the file has been read).
for unit in system user; do
  grep -qx "ExecStart=$prefix/bin/kotu-hub \$KOTU_HUB_OPTIONS" "$prefix/lib/systemd/$unit/kotu-hub.service" ||
    fail "$unit unit does not start the installed kotu-hub with nothing but \$KOTU_HUB_OPTIONS"
  grep -q "^#.* $prefix/share/doc/kotu/examples/kotu-hub.conf" "$prefix/lib/systemd/$unit/kotu-hub.service" ||
    fail "$unit unit does not name the installed example configuration"
done
for program in kotu-hub kotu-remote; do
  example_err=$("$prefix/bin/$program" --config "$prefix/share/doc/kotu/examples/$program.conf" --list-ports \
    --midi none 2>&1) && fail "$program --list-ports --midi none ran"
  [ "$example_err" = "$program: --list-ports needs local MIDI, not --midi none
Try '$program --help' for more information." ] || fail "the example configuration of $program: $example_err"
done
if have systemd-analyze; then
  MANPATH=$prefix/share/man systemd-analyze verify "$prefix/lib/systemd/system/kotu-hub.service" ||
    fail "systemd-analyze verify (system unit)"
  mkdir -p "$work/runtime"
  XDG_RUNTIME_DIR=$work/runtime MANPATH=$prefix/share/man systemd-analyze --user verify \
    "$prefix/lib/systemd/user/kotu-hub.service" || fail "systemd-analyze verify (user unit)"
fi
echo "install test passed"
