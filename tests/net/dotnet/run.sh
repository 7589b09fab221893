#!/usr/bin/env bash
# Runs one case of the .NET host test with mono in a network namespace and a
# host name of its own (which a case may change): lo up, and a veth pair
# whose one end, kotu0 at fe80::1802, carries the multicast route the
# discovery responder needs (nothing sent there leaves the namespace), the
# links the loopback tests make for themselves.
#   run.sh SOURCE_DIR LIBRARY_DIR ASSEMBLY_DIR MONO HostTest.exe CASE
# LIBRARY_DIR holds libkotu.so.1, ASSEMBLY_DIR KoTUCLI.dll and its .config.
set -euo pipefail
source=$1
libdir=$2
assemblies=$3
mono=$4
exe=$5
case=$6
. "$source/scripts/lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  why="the .NET host test's network namespace needs root"
  kotu_no_skip && { echo "FAIL: $why (this run must not skip a test: KOTU_NO_SKIP or CI=true is set)"; exit 1; }
  echo "skipped: $why"
  exit 77
fi
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export MONO_PATH=$assemblies${MONO_PATH:+:$MONO_PATH}
exec timeout ${KOTU_DOTNET_TIMEOUT:-240} unshare --net --uts bash -c '
  set -euo pipefail
  ip link set lo up
  ip link add kotu0 type veth peer name kotu1
  sysctl -qw net.ipv6.conf.kotu1.disable_ipv6=1
  ip link set kotu0 addrgenmode none
  ip link set kotu1 up
  ip link set kotu0 up
  ip -6 addr add fe80::1802/64 dev kotu0 nodad
  exec "$0" --debug "$1" "$2"' "$mono" "$exe" "$case"
