#!/usr/bin/env bash
# The library and the tests built with clang and its thread-safety analysis
# (-Wthread-safety, as errors): every field that a lock guards is touched only
# with that lock held (host/thread_annotations.h). A build only; the other
# stages run the tests.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) clang
kotu_build build/thread-safety -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" \
  -DKOTU_BUILD_APPS=OFF -DKOTU_BUILD_EXAMPLES=OFF
