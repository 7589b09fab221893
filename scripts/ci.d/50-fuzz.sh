#!/usr/bin/env bash
# The fuzz targets of the clang build (kotu_build_clang, made by stage
# 15-thread-safety; where that did not run, only the targets are built here),
# with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer: the
# committed corpus is replayed, then each target is fuzzed from it for a
# bounded time (KOTU_FUZZ_SECONDS, 60 by default), both targets at once, each
# in a process of its own. A crash or a failed check fails the stage and
# leaves the input in build/clang/fuzz-artifacts/; once fixed, it joins
# fuzz/corpus/<target>/.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) $(kotu_clang_packages)

targets=(server_datagram discovery_probe)
dir=build/clang
kotu_build_clang "${targets[@]/#/kotu_fuzz_}"
kotu_ctest "$dir" -L fuzz

seconds=${KOTU_FUZZ_SECONDS:-60}
export ASAN_OPTIONS="malloc_context_size=4:quarantine_size_mb=64"
artifacts=$dir/fuzz-artifacts
mkdir -p "$artifacts"
kotu_banner "fuzzing ${targets[*]} for $seconds s"
pids=()
for target in "${targets[@]}"; do
  # New inputs found here stay in the build directory, not in the repository.
  work=$dir/fuzz-corpus-work/$target
  rm -rf "$work" && mkdir -p "$work" && cp fuzz/corpus/$target/* "$work"/
  "$dir/fuzz/kotu_fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$work" >"$dir/fuzz-$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[i]}
  log=$dir/fuzz-$target.log
  status=0
  wait "${pids[i]}" || status=$?
  echo "-- $target"
  grep -E 'INITED|DONE|^stat::|^Done ' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "fuzzing $target failed (exit status $status):"
    tail -n 60 "$log"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  ls -l "$artifacts"
  exit 1
fi
