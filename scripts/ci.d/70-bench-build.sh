#!/usr/bin/env bash
# The benchmark builds, and a run of a few seconds completes. Its figures
# are not checked: a shared machine's timing decides nothing here.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) iproute2 util-linux tmux
kotu_build build/ci-bench -DKOTU_BUILD_BENCH=ON -DKOTU_BUILD_TESTS=OFF -DKOTU_BUILD_APPS=OFF
build/ci-bench/bench/kotu-report-bench 10000
kotu_sudo build/ci-bench/bench/kotu-bench --smoke --csv build/ci-bench/smoke.csv
test -s build/ci-bench/smoke.csv
