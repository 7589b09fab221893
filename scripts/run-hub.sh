#!/usr/bin/env bash
# Sets up and runs kotu-hub on a Debian 12 machine: installs what it needs to
# build (as root, or through sudo), builds it in build/hub, then runs it with
# the arguments given, for example
#   scripts/run-hub.sh --midi jack
#   scripts/run-hub.sh --help
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

# The JACK headers of the JACK installed here (scripts/lib.sh), so that
# RtMidi's do not replace it.
kotu_apt build-essential cmake ninja-build pkg-config librtmidi-dev $(kotu_jack_dev)
cmake -S . -B build/hub -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOTU_HUB_MIDI=ON \
  -DKOTU_BUILD_TESTS=OFF -DKOTU_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/hub --target kotu-hub -j "${KOTU_JOBS:-$(nproc)}" >/dev/null
exec build/hub/apps/hub/kotu-hub "$@"
