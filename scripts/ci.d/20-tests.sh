#!/usr/bin/env bash
# The plain build (kotu_build_plain: local MIDI and the .NET binding, tested
# with mono, and on .NET with the SDK that the project's machines have:
# CTest's DotNetCoreClr runs `dotnet test`, DotNetPackage.UserPath the NuGet
# package, whose contents it reads with unzip) and its whole test suite but
# kotu-hub's and kotu-remote's, which the hub stage runs on the same build.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) $(kotu_midi_packages) $(kotu_mono_packages) $(kotu_suite_packages) $(kotu_nuget_packages)
kotu_build_plain
kotu_ctest build/ci -LE apps
