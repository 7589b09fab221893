#!/usr/bin/env bash
# Sets up and runs kotu-hub on a Debian 12 machine: installs what it needs to
# build (as root, or through sudo), builds it in build/hub, then runs it with
# the arguments given, for example
#   scripts/run-hub.sh --midi jack
#   scripts/run-hub.sh --help
# The build's own output is shown only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

# Runs a step with its output kept aside; when the step fails, shows that
# output and stops with the step's status.
quietly() {
  local log status=0
  log=$(mktemp /tmp/kotu-run-hub-XXXXXX)
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    rm -f "$log"
    echo "run-hub.sh: the build failed (exit status $status): $*" >&2
    exit "$status"
  fi
  rm -f "$log"
}

# The JACK headers of the JACK installed here (scripts/lib.sh), so that
# RtMidi's do not replace it.
kotu_apt build-essential cmake ninja-build pkg-config librtmidi-dev $(kotu_jack_dev)
quietly cmake -S . -B build/hub -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOTU_HUB_MIDI=ON \
  -DKOTU_BUILD_TESTS=OFF -DKOTU_BUILD_EXAMPLES=OFF
quietly cmake --build build/hub --target kotu-hub -j "${KOTU_JOBS:-$(nproc)}"
exec build/hub/apps/hub/kotu-hub "$@"
