#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Every report fails the stage: the sanitizers write to log files (the tests
# capture the console, and forked children end with _exit), and any log file
# left behind is a finding.
set -euo pipefail
. scripts/lib.sh
kotu_apt $(kotu_build_packages) $(kotu_midi_packages) $(kotu_suite_packages)

dir=build/asan
# No .NET binding: mono cannot load an instrumented libkotu.so.
kotu_build "$dir" -DKOTU_SANITIZE=address,undefined -DKOTU_HUB_MIDI=ON -DKOTU_BUILD_DOTNET=OFF
# The logs and the suppressions where every user reaches them: some tests
# run a program as an unprivileged user, to whom a checkout in root's home
# (/root on a fresh Debian) is closed, and a sanitizer that cannot open its
# files stops the program. What the logs hold at the end is kept in
# $dir/sanitizer-logs.
shared=$(mktemp -d /tmp/kotu-asan-XXXXXX)
trap 'rm -rf "$shared"' EXIT
chmod 755 "$shared"
logs=$shared/logs
mkdir "$logs" && chmod 1777 "$logs"
install -m 644 tests/support/lsan-suppressions.txt "$shared/"
rm -rf "$dir/sanitizer-logs"

export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
# libjack's own leaks (a client closed after its server went away) are not
# the project's: tests/support/lsan-suppressions.txt.
export LSAN_OPTIONS="suppressions=$shared/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
status=0
kotu_ctest "$dir" || status=$?

if compgen -G "$logs/*" >/dev/null; then
  echo "sanitizer reports (kept in $dir/sanitizer-logs):"
  cat "$logs"/*
  cp -R "$logs" "$dir/sanitizer-logs"
  status=1
fi
exit $status
