#!/usr/bin/env bash
# The whole test suite built with ThreadSanitizer. Every report fails the
# stage; reports go to log files, as in the ASan stage.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) $(kotu_midi_packages) $(kotu_suite_packages)

dir=build/tsan
logs=$PWD/$dir/sanitizer-logs
# No .NET binding: mono cannot load an instrumented libkotu.so.
kotu_build "$dir" -DKOTU_SANITIZE=thread -DKOTU_HUB_MIDI=ON -DKOTU_BUILD_DOTNET=OFF
rm -rf "$logs" && mkdir -p "$logs" && chmod 1777 "$logs"

# Every report is a finding but libjack's own, suppressed by name in
# tests/support/tsan-suppressions.txt (libjack is not instrumented).
export TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan-suppressions.txt"
# gcc 12's ThreadSanitizer expects the traditional address-space layout: with
# more than 28 bits of mmap randomisation (the default of some newer kernels)
# it stops with "unexpected memory mapping". Run without randomisation there.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  run=(setarch "$(uname -m)" -R)
fi
# ThreadSanitizer slows every thread down many times, so that the tests
# compute far more than elsewhere, and a JACK server throws out a client
# that does not finish its cycle within half a second: two tests per build
# job here, not four.
export KOTU_TEST_JOBS=${KOTU_TEST_JOBS:-$(kotu_test_jobs 2)}
status=0
"${run[@]}" bash -c '. scripts/lib.sh && kotu_ctest "$0"' "$dir" || status=$?

if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports:"
  cat "$logs"/*
  status=1
fi
exit $status
