#!/usr/bin/env bash
# Runs one case of the .NET host test with mono in a network namespace of its
# own: lo up, and a veth pair whose one end, kotu0 at fe80::1802, carries the
# multicast route the discovery responder needs (nothing sent there leaves
# the namespace), the links the loopback tests make for themselves.
#   run.sh SOURCE_DIR LIBRARY_DIR HostTest.exe CASE
set -euo pipefail
source=$1
libdir=$2
exe=$3
case=$4
. "$source/scripts/lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  why="the .NET host test's network namespace needs root"
  kotu_no_skip && { echo "FAIL: $why (this run must not skip a test: KOTU_NO_SKIP or CI=true is set)"; exit 1; }
  echo "skipped: $why"
  exit 77
fi
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
exec timeout ${KOTU_DOTNET_TIMEOUT:-240} unshare --net bash -c '
  set -euo pipefail
  ip link set lo up
  ip link add kotu0 type veth peer name kotu1
  sysctl -qw net.ipv6.conf.kotu1.disable_ipv6=1
  ip link set kotu0 addrgenmode none
  ip link set kotu1 up
  ip link set kotu0 up
  ip -6 addr add fe80::1802/64 dev kotu0 nodad
  exec mono --debug "$0" "$1"' "$exe" "$case"
