#!/usr/bin/env bash
# kotu-hub with everything it works with: RtMidi (ALSA and JACK), a JACK
# server to test against, tmux for the terminal view. Builds with local MIDI
# required and runs the app tests, none of them allowed to skip.
# JACK is the implementation installed here, jackd1 or jackd2 (where neither
# is, jackd1): kotu_jack_dev and kotu_jack_server in scripts/lib.sh.
set -euo pipefail
. scripts/lib.sh
kotu_apt librtmidi-dev $(kotu_jack_dev) $(kotu_jack_server) tmux man-db systemd
kotu_build build/ci-hub -DKOTU_HUB_MIDI=ON
KOTU_NO_SKIP=1 kotu_ctest build/ci-hub -L apps
