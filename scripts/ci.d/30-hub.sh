#!/usr/bin/env bash
# kotu-hub with everything it works with: RtMidi (ALSA and JACK), a JACK
# server to test against (jackd1: Debian's jackd2 loses clients under the
# tests' start-ups), tmux for the terminal view. Builds with local MIDI
# required and runs the app tests, none of them allowed to skip.
set -euo pipefail
. scripts/lib.sh
# jackd1 and its libjack0 replace jackd2's library if that is installed;
# librtmidi-dev is then satisfied by libjack-dev.
kotu_apt librtmidi-dev libjack-dev jackd1 tmux man-db systemd
kotu_build build/ci-hub -DKOTU_HUB_MIDI=ON
KOTU_APPS_NO_SKIP=1 kotu_ctest build/ci-hub -L apps
