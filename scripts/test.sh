#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what the suite
# needs, then runs every stage in scripts/ci.d in name order (KOTU_STAGES="10-format
# 20-tests" runs only the stages named). Needs root: packages are installed,
# and the networked tests make network namespaces of their own. No test may
# skip here (KOTU_NO_SKIP=1): one that cannot run fails.
set -euo pipefail
cd "$(dirname "$0")/.."

export KOTU_JOBS="${KOTU_JOBS:-$(nproc)}"
. scripts/lib.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/test.sh: run this as root (for example: sudo scripts/test.sh)." >&2
  echo "The networked tests make network namespaces of their own, which needs root, and" >&2
  echo "this suite does not let a test skip: without root they would fail, not run." >&2
  exit 1
fi
export KOTU_NO_SKIP=1

stages=()
for stage in scripts/ci.d/*.sh; do stages+=("$(basename "$stage" .sh)"); done
selected=("${stages[@]}")
if [ -n "${KOTU_STAGES:-}" ]; then
  selected=()
  for name in $KOTU_STAGES; do
    if [ ! -f "scripts/ci.d/$name.sh" ]; then
      echo "scripts/test.sh: KOTU_STAGES names no stage '$name'; the stages are: ${stages[*]}" >&2
      exit 2
    fi
  done
  # In name order, whatever the order given.
  for name in "${stages[@]}"; do
    if [[ " $KOTU_STAGES " == *" $name "* ]]; then selected+=("$name"); fi
  done
fi

# What this run will install: the packages missing here of every selected
# stage's kotu_apt line (each stage installs all it needs itself, so that any
# selection of stages, in any order, has what it needs).
install=$(
  export KOTU_APT_LIST=1
  for name in "${selected[@]}"; do
    { grep -E '^kotu_apt ' "scripts/ci.d/$name.sh" || true; } | while read -r line; do eval "$line"; done
  done | sort -u | tr '\n' ' '
)
echo "stages: ${selected[*]}"
if [ -n "$install" ]; then
  echo "this run installs these Debian packages, missing here: $install"
else
  echo "this run installs no packages: all it needs is installed"
fi
if [[ " ${selected[*]} " == *" 60-windows "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "and it adds the i386 architecture to dpkg (wine32 is an i386 package)"
fi

failed=()
for name in "${selected[@]}"; do
  kotu_banner "stage $name"
  start=$SECONDS
  if bash "scripts/ci.d/$name.sh"; then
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
