#!/usr/bin/env bash
# The tests of kotu-hub's and kotu-remote's ports on the ALSA sequencer,
# which need the kernel's sequencer: runs them in the virtual machine of
# scripts/vm/run.sh, none of them allowed to skip.
#
#   scripts/vm/alsa-tests.sh BUILD_DIR [GTEST ARGS...]
#
# BUILD_DIR is a build with kotu-hub's local MIDI (-DKOTU_HUB_MIDI=ON), which
# builds kotu_alsa_tests. Also runs the case of kotu_app_tests that hides
# the sequencer from kotu-hub, where there is one to hide. Exit status 0 when
# every test passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ $# -lt 1 ]; then
  echo "usage: scripts/vm/alsa-tests.sh BUILD_DIR [GTEST ARGS...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
for program in tests/apps/kotu_alsa_tests tests/apps/kotu_app_tests; do
  if [ ! -x "$build/$program" ]; then
    echo "scripts/vm/alsa-tests.sh: $build/$program is not built (a build with -DKOTU_HUB_MIDI=ON builds it)" >&2
    exit 2
  fi
done
export KOTU_NO_SKIP=1 GTEST_COLOR=no
export KOTU_VM_ENV="KOTU_NO_SKIP GTEST_COLOR"
# Both programs, in one boot; the status is that of the first that failed.
# With GTEST ARGS (a filter, say), only kotu_alsa_tests, with them.
exec scripts/vm/run.sh --timeout "${KOTU_VM_TIMEOUT:-1200}" -- /bin/sh -c '
  build=$1
  shift
  "$build/tests/apps/kotu_alsa_tests" "$@"
  status=$?
  if [ $# -eq 0 ]; then
    "$build/tests/apps/kotu_app_tests" --gtest_filter="Kotu/NoMidiTest.SaysSoInOneLineAndRelaysAllTheSame/Alsa"
    other=$?
    [ $status -eq 0 ] && status=$other
  fi
  exit $status' sh "$build" "$@"
