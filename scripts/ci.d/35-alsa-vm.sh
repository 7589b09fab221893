#!/usr/bin/env bash
# kotu-hub's and kotu-remote's ports on the ALSA sequencer, which this
# machine need not have (a container has no /dev/snd/seq): the plain build
# that stages 20-tests and 30-hub share (kotu_build_plain, made here if
# neither ran), its ALSA tests run in
# a small virtual machine with Debian's kernel and the sequencer's modules
# under qemu (scripts/vm/run.sh), none of them allowed to skip.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) $(kotu_midi_packages) $(kotu_mono_packages) $(kotu_suite_packages) qemu-system-x86 busybox-static
kotu_build_plain
start=$SECONDS
scripts/vm/alsa-tests.sh build/ci
echo "the ALSA tests ran in the virtual machine in $((SECONDS - start)) s"
