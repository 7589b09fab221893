#!/usr/bin/env bash
# Runs one case of the .NET host test in a network namespace and a host name
# of its own (which a case may change): lo up, and a veth pair whose one end,
# kotu0 at fe80::1802, carries the multicast route the discovery responder
# needs (nothing sent there leaves the namespace), the links the loopback
# tests make for themselves.
#   run.sh SOURCE_DIR LIBRARY_DIR SHIM_DIR shim|real COMMAND...
# LIBRARY_DIR holds libkotu.so.1; COMMAND runs the case (mono HostTest.exe
# CASE, dotnet HostTest.dll CASE). With "shim", the case loads the stand-in
# library of kotu_shim.c from SHIM_DIR, which goes on to LIBRARY_DIR's.
set -euo pipefail
source=$1
libdir=$2
shimdir=$3
library=$4
shift 4
. "$source/scripts/lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  why="the .NET host test's network namespace needs root"
  kotu_no_skip && { echo "FAIL: $why (this run must not skip a test: KOTU_NO_SKIP or CI=true is set)"; exit 1; }
  echo "skipped: $why"
  exit 77
fi
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
if [ "$library" = shim ]; then
  export KOTU_SHIM_TARGET=$libdir/libkotu.so.1
  export LD_LIBRARY_PATH=$shimdir:$LD_LIBRARY_PATH
fi
# Each case fails within seconds of what it waits for; this is for a hang.
exec timeout "${KOTU_DOTNET_TIMEOUT:-180}" unshare --net --uts bash -c '
  set -euo pipefail
  ip link set lo up
  ip link add kotu0 type veth peer name kotu1
  sysctl -qw net.ipv6.conf.kotu1.disable_ipv6=1
  ip link set kotu0 addrgenmode none
  ip link set kotu1 up
  ip link set kotu0 up
  ip -6 addr add fe80::1802/64 dev kotu0 nodad
  exec "$@"' run.sh "$@"
