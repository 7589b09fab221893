#!/usr/bin/env bash
# The fuzz targets, built with clang and libFuzzer (with AddressSanitizer and
# UndefinedBehaviorSanitizer): the committed corpus is replayed, then each
# target is fuzzed from it for a bounded time (KOTU_FUZZ_SECONDS, 60 by
# default). A crash or a failed check fails the stage and leaves the input in
# build/fuzz/artifacts/; once fixed, it joins fuzz/corpus/<target>/.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) clang libclang-rt-14-dev llvm

dir=build/fuzz
kotu_build "$dir" -DCMAKE_CXX_COMPILER=clang++ -DKOTU_BUILD_FUZZ=ON -DKOTU_BUILD_TESTS=OFF -DKOTU_BUILD_APPS=OFF
kotu_ctest "$dir"

seconds=${KOTU_FUZZ_SECONDS:-60}
export ASAN_OPTIONS="malloc_context_size=4:quarantine_size_mb=64"
mkdir -p "$dir/artifacts"
for target in server_datagram discovery_probe; do
  # New inputs found here stay in the build directory, not in the repository.
  work=$dir/corpus-work/$target
  rm -rf "$work" && mkdir -p "$work" && cp fuzz/corpus/$target/* "$work"/
  kotu_banner "fuzzing $target for $seconds s"
  log=$dir/fuzz-$target.log
  status=0
  "$dir/fuzz/kotu_fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" "$work" >"$log" 2>&1 || status=$?
  grep -E 'INITED|DONE|^stat::|^Done ' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "fuzzing $target failed (exit status $status):"
    tail -n 60 "$log"
    ls -l "$dir/artifacts"
    exit 1
  fi
done
