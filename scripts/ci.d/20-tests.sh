#!/usr/bin/env bash
# The plain build and its whole test suite, with the .NET binding built and
# tested with mono, and with the .NET SDK on .NET (CTest's DotNetCoreClr runs
# `dotnet test`; the SDK is on the project's machines).
set -euo pipefail
. scripts/lib.sh
kotu_apt python3 mono-mcs mono-runtime unzip  # the protocol document's Python remote is run against the hub; the .NET binding; the NuGet package test reads the .nupkg
kotu_build build/ci -DKOTU_BUILD_DOTNET=ON
kotu_ctest build/ci
