#!/usr/bin/env bash
# The plain build and its whole test suite, with the .NET binding built and
# tested with mono.
set -euo pipefail
. scripts/lib.sh
kotu_apt mono-mcs mono-runtime
kotu_build build/ci -DKOTU_BUILD_DOTNET=ON
kotu_ctest build/ci
