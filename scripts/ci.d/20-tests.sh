#!/usr/bin/env bash
# The plain build and its whole test suite.
set -euo pipefail
. scripts/lib.sh
kotu_build build/ci
kotu_ctest build/ci
