#!/usr/bin/env bash
# Stands in for tests that the build could not build (cmake/KotuLeftOut.cmake):
# skips with what is missing, or fails where skipping is forbidden.
#   left_out.sh WHY
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib.sh"
if kotu_no_skip; then
  echo "FAIL: not built: $1 (this run must not skip a test: KOTU_NO_SKIP or CI=true is set)"
  exit 1
fi
echo "skipped: not built: $1"
exit 77
