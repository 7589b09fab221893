// A stranger on the link: requests to join from forged link-local sources,
// and a real remote's relay latency measured around them. Only inside a
// NetLab's namespaces.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/hub_test.h"
#include "tests/support/netlab.h"

namespace kotu::testing {

// The MAC address of the hub's bridge (br0), asked in the calling thread's
// namespace (the hub's).
std::array<std::uint8_t, 6> HubBridgeMac();

// The MAC address of `host`'s eth0, as text ("02:1a:...").
std::string HostMac(const NetLab& lab, const NetLab::Host& host);

// Sends `count` "CONNECT/KoTU" requests to the hub (2001:db8::1, port 1802)
// from `host`, each from another forged source fe80::2:0:N (N = 1 to
// `count`) and source port, as whole Ethernet frames written to its eth0
// (an AF_PACKET socket), `burst` at a time with a pause of `pause` between
// bursts. The frames reach the hub as from other machines on the link.
void SendForgedConnects(const NetLab& lab, const NetLab::Host& host, const std::array<std::uint8_t, 6>& hub_mac,
                        int count, int burst = 100, std::chrono::microseconds pause = std::chrono::microseconds(5000));

// The text of forged source N.
std::string ForgedSource(int n);

// How long `from`'s datagrams take through the hub to `to`: `count` Pitch
// Bends (E0 with the sequence number in the data bytes), one every
// `spacing`, each timed from its send to its arrival.
struct RelayTimes {
  std::vector<double> ms;  // of those that arrived, sorted
  int lost = 0;
  double Percentile(double p) const;  // 0 to 100; NaN when none arrived
  std::string Text() const;           // "p50 0.12 ms, p99 0.40 ms, max 0.9 ms, 0 lost of 300"
};
RelayTimes TimeRelay(const Remote& from, const Remote& to, int count,
                     std::chrono::microseconds spacing = std::chrono::microseconds(3000));

}  // namespace kotu::testing
