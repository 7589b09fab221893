#!/usr/bin/env bash
# The benchmarks build, and a run of a few seconds completes. Its figures
# are not checked: a shared machine's timing decides nothing here. The
# benchmarks are part of the plain build that the other stages share
# (kotu_build_plain); where none of them ran, only the benchmarks are built.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) $(kotu_midi_packages) $(kotu_mono_packages) iproute2 util-linux tmux
kotu_build_plain kotu-bench kotu-report-bench kotu-datagram-cost
rm -f build/ci/bench/smoke.csv
build/ci/bench/kotu-report-bench 10000
kotu_sudo build/ci/bench/kotu-bench --smoke --csv build/ci/bench/smoke.csv
test -s build/ci/bench/smoke.csv
