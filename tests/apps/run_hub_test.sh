#!/usr/bin/env bash
# scripts/run-hub.sh on a copy of the source tree whose build is broken: the
# compiler's message and a line saying that the build failed reach standard
# error, and the script fails without running anything.
#   run_hub_test.sh SOURCE_DIR
set -euo pipefail
source=$1
. "$source/scripts/lib.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
# The script installs what is missing; a test must not: it runs only where
# everything is there already (the hub's CI stage installs it).
for p in build-essential cmake ninja-build pkg-config librtmidi-dev $(kotu_jack_dev); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    kotu_no_skip && fail "$p is not installed (this run must not skip a test: KOTU_NO_SKIP or CI=true is set)"
    echo "skipped: $p is not installed"
    exit 77
  fi
done
work=$(mktemp -d /tmp/kotu-run-hub-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work" -xf -
echo '#error the build is broken on purpose' >>"$work/host/kotu_cli.h"
status=0
KOTU_JOBS=2 "$work/scripts/run-hub.sh" --version >"$work/out" 2>"$work/err" || status=$?
[ "$status" -ne 0 ] || fail "run-hub.sh succeeded with a broken build"
grep -q 'kotu_cli.h:[0-9]*:[0-9]*: error: #error the build is broken on purpose' "$work/err" ||
  { cat "$work/err"; fail "the compiler's message is not shown"; }
grep -qx "run-hub.sh: the build failed (exit status $status): cmake --build build/hub --target kotu-hub -j 2" \
  "$work/err" || { cat "$work/err"; fail "no line saying the build failed"; }
[ ! -s "$work/out" ] || { cat "$work/out"; fail "something ran: standard output is not empty"; }
echo "run-hub test passed"
