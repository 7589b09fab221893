#!/usr/bin/env bash
# The clang build (kotu_build_clang: the library, the tests and the fuzz
# targets) with clang's thread-safety analysis (-Wthread-safety, as errors):
# every field that a lock guards is touched only with that lock held
# (host/thread_annotations.h). A build only; the other stages run the tests,
# stage 50-fuzz the fuzz targets of this build.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) $(kotu_clang_packages)
kotu_build_clang
