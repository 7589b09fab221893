#!/usr/bin/env bash
# kotu-hub's and kotu-remote's ports on the ALSA sequencer, which this
# machine need not have (a container has no /dev/snd/seq): the build of
# stage 30-hub (made here if that stage did not run), its ALSA tests run in
# a small virtual machine with Debian's kernel and the sequencer's modules
# under qemu (scripts/vm/run.sh), none of them allowed to skip.
set -euo pipefail
. scripts/lib.sh
kotu_apt librtmidi-dev $(kotu_jack_dev) qemu-system-x86 busybox-static
kotu_build build/ci-hub -DKOTU_HUB_MIDI=ON
start=$SECONDS
scripts/vm/alsa-tests.sh build/ci-hub
echo "the ALSA tests ran in the virtual machine in $((SECONDS - start)) s"
