#!/usr/bin/env bash
# Runs a cross build's tests under wine in a network of their own:
#
#   kotu-wine-ctest.sh BUILD_DIR win32|win64 [CTEST ARGS...]
#
# The tests use the protocol's fixed ports on loopback, the discovery
# responder joins ff02::1, which needs an interface with a multicast route,
# and one test probes that all-nodes group, which on a real network would
# leave the machine. So they run in a fresh network namespace (unshare -n;
# needs root) that has lo and a veth pair: kotu0, the one interface with IPv6
# and thus with the multicast route, at the link-local address fe80::1802
# (passed to the tests as KOTU_TEST_MULTICAST_SOURCE), and its peer kotu1
# without IPv6, which only gives kotu0 its carrier. Nothing sent there
# reaches any other host. These are the links each loopback test makes for
# itself on Linux (tests/loopback/support/network_linux.cpp); Windows has no
# namespaces, so here one serves the whole run, and the tests that bind the
# fixed ports run one at a time. The wine server that opens the test
# programs' sockets is started inside it, with the prefix BUILD_DIR/wine-ARCH
# (or $WINEPREFIX), and ended afterwards. The exit status is ctest's.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR win32|win64 [CTEST ARGS...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
arch=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine-$arch}

# A server of this prefix that runs outside the namespace would open the
# tests' sockets out there: end it first.
if command -v wineserver >/dev/null 2>&1; then wineserver -k 2>/dev/null || true; fi

inner() {
  # A link that is not made would leave the tests on a network they do not
  # expect: every step of the set-up must succeed.
  set -euo pipefail
  local here=$1 arch=$2 build=$3
  shift 3
  ip link set lo up
  ip link add kotu0 type veth peer name kotu1
  sysctl -qw net.ipv6.conf.kotu1.disable_ipv6=1
  ip link set kotu0 addrgenmode none  # only the address below
  ip link set kotu1 up
  ip link set kotu0 up
  ip -6 addr add fe80::1802/64 dev kotu0 nodad
  export KOTU_TEST_MULTICAST_SOURCE=fe80::1802

  "$here/kotu-wine.sh" "$arch" --init
  local status=0
  ctest --test-dir "$build" --output-on-failure --no-tests=error "$@" || status=$?
  wineserver -k 2>/dev/null || true
  return $status
}

if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net bash -c "$(declare -f inner); inner \"\$@\"" inner "$here" "$arch" "$build" "$@"
else
  exec unshare --map-root-user --net bash -c "$(declare -f inner); inner \"\$@\"" inner "$here" "$arch" "$build" "$@"
fi
