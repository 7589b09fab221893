// Finding hubs: "PING/KoTU" out on every link, "PONG/KoTU:<port>" back at
// port 1812.
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/wire.h"
#include "net/interfaces.h"
#include "net/socket.h"
#include "remote/remote_endpoint.h"

namespace KoTUCLI {

namespace {

using kotu::net::Address6;
using kotu_native::DISCOVERY_PORT_BASE;
using kotu_native::PING_TEXT;
using kotu_native::PORT_ATTEMPTS;

// The server port in an answer: exactly "PONG/KoTU:" and 1 to 5 digits of a
// port from 1 to 65535 (11 to 15 bytes, no terminator). 0 for anything else.
std::uint16_t PongPort(const std::uint8_t* data, std::size_t n) {
  static constexpr std::string_view kPrefix = "PONG/KoTU:";
  if (n < kPrefix.size() + 1 || n > kPrefix.size() + 5) return 0;
  if (std::memcmp(data, kPrefix.data(), kPrefix.size()) != 0) return 0;
  unsigned long port = 0;
  for (std::size_t i = kPrefix.size(); i < n; ++i) {
    if (data[i] < '0' || data[i] > '9') return 0;
    port = port * 10 + (data[i] - '0');
  }
  return port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

Address6 Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Address6 to = kotu::net::UnspecifiedAddress6();
  to.bytes[10] = to.bytes[11] = 0xFF;
  to.bytes[12] = a;
  to.bytes[13] = b;
  to.bytes[14] = c;
  to.bytes[15] = d;
  return to;
}

// Where the probes go (each at ports 1812 to 1821): the all-nodes group on
// every link that can multicast, with the link as scope; each link's IPv4
// broadcast address; this machine's loopback addresses. Without a list of
// links, the group on the default link and the limited broadcast address.
std::vector<Address6> ProbeTargets() {
  std::vector<Address6> targets;
  const std::vector<kotu::net::Link> links = kotu::net::UsableLinks();
  Address6 group = kotu::net::UnspecifiedAddress6();
  std::memcpy(group.bytes, kotu_native::ALL_NODES_GROUP, 16);
  for (const auto& link : links) {
    if (!link.multicast) continue;
    group.scope_id = link.index;
    targets.push_back(group);
  }
  for (const auto& link : links)
    for (const Address6& b : link.broadcast) targets.push_back(b);
  if (links.empty()) {
    group.scope_id = 0;
    targets.push_back(group);
    targets.push_back(Mapped(255, 255, 255, 255));
  }
  Address6 loopback6 = kotu::net::UnspecifiedAddress6();
  loopback6.bytes[15] = 1;
  targets.push_back(loopback6);
  targets.push_back(Mapped(127, 0, 0, 1));
  return targets;
}

// Probes `targets` and collects the answers.
DiscoveryResult Probe(const std::vector<Address6>& targets, const DiscoveryOptions& options) {
  DiscoveryResult result;
  Address6 local{};
  if (!kotu::net::ParseHostText(options.local_address, local)) {
    result.error = "\"" + options.local_address + "\" is not an address of this machine.";
    return result;
  }
  kotu::net::SetPort(local, DISCOVERY_PORT_BASE);
  kotu::net::UdpSocket socket;
  if (!socket.Open() || !socket.SetV6Only(false) || !socket.SetBroadcast(true)) {
    result.error = "Cannot set up a UDP socket for probing: " + std::string(std::strerror(errno)) + ".";
    return result;
  }
  if (!socket.Bind(local)) {
    const int error = errno;
    const std::string where = "UDP port " + std::to_string(DISCOVERY_PORT_BASE) + " of " +
                              (options.local_address.find(':') != std::string::npos ? "[" + options.local_address + "]"
                                                                                    : options.local_address);
    result.error = error == EADDRINUSE
                       ? where +
                             " is taken (by a hub on this machine, or another prober). Hubs answer only to "
                             "port 1812, so none can be found from here: name the hub instead."
                       : "Cannot bind " + where + ": " + std::strerror(error) + ".";
    return result;
  }

  for (Address6 to : targets) {
    for (int i = 0; i < PORT_ATTEMPTS; ++i) {
      kotu::net::SetPort(to, static_cast<std::uint16_t>(DISCOVERY_PORT_BASE + i));
      socket.SendTo(PING_TEXT.data(), PING_TEXT.size(), to);  // a link that can't be reached is no hub
    }
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + options.wait;
  std::uint8_t buffer[kotu_native::MAX_DATAGRAM];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    Address6 from{};
    const int n = socket.ReceiveFromWithin(buffer, sizeof buffer, from, static_cast<int>(left));
    if (n < 0 && errno == ETIMEDOUT) break;
    if (n <= 0) continue;
    const std::uint16_t port = PongPort(buffer, static_cast<std::size_t>(n));
    if (port == 0) continue;  // our own probes, other probers', anything else
    HubAddress hub{kotu::net::HostText(from), port};
    bool seen = false;
    for (const auto& h : result.hubs) seen = seen || h == hub;
    if (!seen) result.hubs.push_back(std::move(hub));
    if (options.first_only) break;
  }
  socket.Stop();
  socket.Release();
  return result;
}

}  // namespace

DiscoveryResult DiscoverHubs(const DiscoveryOptions& options) { return Probe(ProbeTargets(), options); }

DiscoveryResult ProbeHub(const std::string& address, const DiscoveryOptions& options) {
  Address6 only{};
  if (!kotu::net::ParseHostText(address, only)) {
    DiscoveryResult result;
    result.error = "\"" + address + "\" is not an address to probe.";
    return result;
  }
  return Probe({only}, options);
}

}  // namespace KoTUCLI
