#!/usr/bin/env bash
# kotu-hub and kotu-remote end to end (the tests labelled apps) on the plain
# build that the tests stage shares (kotu_build_plain; built here where that
# stage did not run): with RtMidi (ALSA and JACK) required, a JACK server to
# test against, tmux for the terminal view, man and systemd-analyze for the
# installed package.
# JACK is the implementation installed here, jackd1 or jackd2 (where neither
# is, jackd1): kotu_jack_dev and kotu_jack_server in scripts/lib.sh.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) $(kotu_midi_packages) $(kotu_mono_packages) $(kotu_suite_packages)
kotu_build_plain
kotu_ctest build/ci -L apps
