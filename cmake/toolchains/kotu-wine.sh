#!/usr/bin/env bash
# Runs a Windows program under wine, headless, for CMake's tests and for
# trying programs by hand:
#
#   kotu-wine.sh win32|win64 PROGRAM.exe [ARGS...]
#   kotu-wine.sh win32|win64 --init      (only create the prefix)
#
# The prefix is $WINEPREFIX if set, else ~/.cache/kotu/wine-<arch>; the first
# run creates it (7 to 10 s), later runs start in well under a second. Create
# it with --init before the first ctest: ctest gives the listing of a test
# program 5 s. The
# program's exit status is passed on. Its standard output and error reach the
# caller without the carriage returns that a text-mode C runtime writes before
# each line feed, so that CTest and gtest_discover_tests read them as lines.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 win32|win64 PROGRAM [ARGS...]" >&2
  exit 2
fi
arch=$1
shift
case "$arch" in
  win32 | win64) ;;
  *)
    echo "$0: unknown wine architecture '$arch' (win32 or win64)" >&2
    exit 2
    ;;
esac

if ! command -v wine >/dev/null 2>&1; then
  echo "$0: wine is not installed (Debian: wine, plus wine32 for win32 and wine64 for win64)" >&2
  exit 127
fi

export WINEARCH=$arch
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/kotu/wine-$arch}
case "$WINEPREFIX" in
  /*) ;;
  *) WINEPREFIX=$PWD/$WINEPREFIX ;;  # wine takes absolute paths only
esac
export WINEDEBUG=${WINEDEBUG:--all}
# No .NET or HTML engine: nothing here needs them, and without them wine does
# not offer to download them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY

# Create the prefix once, also when several tests start at the same moment.
if [ ! -e "$WINEPREFIX/.kotu-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -e "$WINEPREFIX/.kotu-ready" ]; then
      wineboot --init >/dev/null 2>&1 || {
        echo "$0: cannot create the wine prefix $WINEPREFIX" >&2
        exit 1
      }
      touch "$WINEPREFIX/.kotu-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# Start the server, and with it the prefix's services (services.exe,
# winedevice.exe and others), detached from our standard streams: the first
# program of a server starts them, they inherit its streams, and a caller
# that reads those pipes (CTest) would wait until they exit. The server stays
# up for 30 s after its last program, so that a run of tests shares it;
# `wineserver -k` ends it at once.
if wineserver -p30 </dev/null >/dev/null 2>&1; then
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
fi

[ "$1" = "--init" ] && exit 0

exec wine "$@" > >(tr -d '\r') 2> >(tr -d '\r' >&2)
