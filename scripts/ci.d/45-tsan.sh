#!/usr/bin/env bash
# The whole test suite built with ThreadSanitizer. Every report fails the
# stage; reports go to log files, as in the ASan stage.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) $(kotu_midi_packages) $(kotu_suite_packages)

dir=build/tsan
# No .NET binding: mono cannot load an instrumented libkotu.so.
kotu_build "$dir" -DKOTU_SANITIZE=thread -DKOTU_HUB_MIDI=ON -DKOTU_BUILD_DOTNET=OFF
# The logs and the suppressions where every user reaches them: some tests
# run a program as an unprivileged user, to whom a checkout in root's home
# (/root on a fresh Debian) is closed, and a sanitizer that cannot open its
# files stops the program. What the logs hold at the end is kept in
# $dir/sanitizer-logs.
shared=$(mktemp -d /tmp/kotu-tsan-XXXXXX)
trap 'rm -rf "$shared"' EXIT
chmod 755 "$shared"
logs=$shared/logs
mkdir "$logs" && chmod 1777 "$logs"
install -m 644 tests/support/tsan-suppressions.txt "$shared/"
rm -rf "$dir/sanitizer-logs"

# Every report is a finding but libjack's own, suppressed by name in
# tests/support/tsan-suppressions.txt (libjack is not instrumented).
export TSAN_OPTIONS="log_path=$logs/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$shared/tsan-suppressions.txt"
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
  echo "sanitizer reports (kept in $dir/sanitizer-logs):"
  cat "$logs"/*
  cp -R "$logs" "$dir/sanitizer-logs"
  status=1
fi
exit $status
