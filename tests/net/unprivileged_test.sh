#!/usr/bin/env bash
# The suite run without root cannot pass by skipping. As an unprivileged user
# (nobody, through setpriv, when this runs as root):
#   - a networked test skips, saying why, where skipping is allowed, and
#     fails where it is not (KOTU_NO_SKIP, CI=true);
#   - scripts/test.sh and .ci/run refuse to start, saying why.
# As root: a KOTU_STAGES that names no stage is an error.
#   unprivileged_test.sh SOURCE_DIR NET_TESTS LOOPBACK_TESTS
set -euo pipefail
source=$1
net_tests=$2
loopback_tests=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then
  as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
else
  as_user() { "$@"; }
fi
work=$(mktemp -d /tmp/kotu-unprivileged-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# The unprivileged user need not reach the build or the source tree (a clone
# in root's home, which is root's alone on Debian): it runs copies of the
# programs and of the entry scripts, in $work.
mkdir "$work/bin" "$work/tree"
cp "$net_tests" "$loopback_tests" "$work/bin/"
net_tests=$work/bin/$(basename "$net_tests")
loopback_tests=$work/bin/$(basename "$loopback_tests")
cp -R "$source/scripts" "$source/.ci" "$work/tree/"
chmod -R a+rX "$work/bin" "$work/tree"

# run NAME [ENV...] -- COMMAND...: runs COMMAND as the unprivileged user with
# only the environment given; its status in $status, its output in
# $work/NAME.out.
run() {
  local name=$1
  shift
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  status=0
  as_user env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${env[@]}" "$@" >"$work/$name.out" 2>&1 || status=$?
}
expect_skip() {
  [ "$status" -eq 0 ] || { cat "$work/$1.out"; fail "$1: exit status $status, expected a skip (0)"; }
  grep -q '\[  SKIPPED \]' "$work/$1.out" || { cat "$work/$1.out"; fail "$1: the test did not skip"; }
  grep -q 'needs root\|namespace' "$work/$1.out" || { cat "$work/$1.out"; fail "$1: the skip does not say why"; }
}
expect_failure() {
  [ "$status" -ne 0 ] || { cat "$work/$1.out"; fail "$1: passed, expected a failure"; }
  grep -q '\[  FAILED  \]' "$work/$1.out" || { cat "$work/$1.out"; fail "$1: no failed test"; }
  grep -q 'this run must not skip a test' "$work/$1.out" || { cat "$work/$1.out"; fail "$1: the failure does not say why"; }
}

for binary in "$net_tests" "$loopback_tests"; do
  name=$(basename "$binary")
  # One test of each: all of them come to the same check first. awk reads
  # the whole list: leaving at the first test would end the program's
  # further writes with SIGPIPE, and pipefail would end this script.
  # With only a PATH, as in run below: the environment of the suite (a
  # sanitizer's log and suppression files in the build and the source tree,
  # say) names files that the unprivileged user may not reach.
  first=$(as_user env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$binary" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / && first == "" {first = suite $1} END {print first}')
  [ -n "$first" ] || fail "$name lists no test"
  run "$name-allowed" -- "$binary" --gtest_filter="$first"
  expect_skip "$name-allowed"
  run "$name-allowed-0" KOTU_NO_SKIP=0 CI=false -- "$binary" --gtest_filter="$first"
  expect_skip "$name-allowed-0"
  run "$name-no-skip" KOTU_NO_SKIP=1 -- "$binary" --gtest_filter="$first"
  expect_failure "$name-no-skip"
  run "$name-ci" CI=true -- "$binary" --gtest_filter="$first"
  expect_failure "$name-ci"
done

for entry in scripts/test.sh .ci/run; do
  run "entry" -- bash "$work/tree/$entry"
  [ "$status" -ne 0 ] || fail "$entry ran without root"
  grep -q 'run this as root' "$work/entry.out" || { cat "$work/entry.out"; fail "$entry does not say why it stopped"; }
  grep -q '^====' "$work/entry.out" && fail "$entry started a stage without root"
done

if [ "$(id -u)" -eq 0 ]; then
  status=0
  KOTU_STAGES="20-tests no-such-stage" bash "$source/scripts/test.sh" >"$work/stages.out" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "a KOTU_STAGES naming no stage passed"
  grep -q "KOTU_STAGES names no stage 'no-such-stage'" "$work/stages.out" ||
    { cat "$work/stages.out"; fail "an unknown stage is not named"; }
  grep -q '^====' "$work/stages.out" && fail "a stage ran although KOTU_STAGES names an unknown one"
fi
echo "passed"
