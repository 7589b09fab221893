#!/usr/bin/env bash
# The plain build and its whole test suite.
set -euo pipefail
. scripts/lib.sh
kotu_apt python3  # the protocol document's Python remote is run against the hub
kotu_build build/ci
kotu_ctest build/ci
