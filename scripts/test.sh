#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what the suite
# needs, then runs every stage in scripts/ci.d in name order. Run as root (or
# with sudo available) so that packages can be installed and the networked
# tests can make their own network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

export KOTU_JOBS="${KOTU_JOBS:-$(nproc)}"
. scripts/lib.sh

kotu_apt build-essential cmake ninja-build pkg-config git iproute2 util-linux libgtest-dev libgmock-dev

failed=()
for stage in scripts/ci.d/*.sh; do
  name=$(basename "$stage" .sh)
  if [ -n "${KOTU_STAGES:-}" ] && ! [[ " $KOTU_STAGES " == *" $name "* ]]; then continue; fi
  kotu_banner "stage $name"
  start=$SECONDS
  if bash "$stage"; then
    echo "stage $name passed in $((SECONDS - start)) s"
  else
    echo "stage $name FAILED after $((SECONDS - start)) s"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
