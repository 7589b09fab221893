// The discovery responder: answers "PING/KoTU" probes, sent to the link-local
// all-nodes group or straight to its port, with the server's bound port.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/console.h"
#include "engine/engine_thread.h"
#include "engine/kotu_native.h"
#include "engine/port_probe.h"
#include "engine/wire.h"

namespace kotu_native {

using kotu::net::Address6;

namespace {

// "Sending "<reply>" reply to: <destination>\n", printed whole, with an
// IPv4-mapped destination in dotted form and any other as eight groups of
// two decimal byte values each, the groups separated by ':'.
void PrintReplyDestination(const char* pong_text, const Address6& to) {
  const std::uint8_t* b = to.bytes;
  if (kotu::net::IsV4Mapped(b)) {
    PrintLine(LineKind::Event, "Sending \"%s\" reply to: %hhu.%hhu.%hhu.%hhu\n", pong_text, b[12], b[13], b[14], b[15]);
    return;
  }
  PrintLine(LineKind::Event,
            "Sending \"%s\" reply to: %hhu%hhu:%hhu%hhu:%hhu%hhu:%hhu%hhu:%hhu%hhu:%hhu%hhu:%hhu%hhu:%hhu%hhu\n",
            pong_text, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
            b[15]);
}

// How often discovery tries to join the group again while it has not.
constexpr int kRejoinIntervalMs = 2000;

}  // namespace

void KoTU::RunDiscovery() {
  EngineThreadMark mark(this);
  PrintLine(LineKind::Event, "Starting auto-discover thread...\n");

  // Where the system has no IPv6 at all, discovery answers on IPv4 (the
  // server thread says so for both).
  if (!discovery_socket.Open() && !(errno == EAFNOSUPPORT && discovery_socket.OpenV4())) {
    PrintErrorLine("Cannot create auto-discover socket.", errno);
    return;
  }
  if (!discovery_socket.SetV6Only(false) || !discovery_socket.SetBroadcast(true)) {
    PrintErrorLine("Cannot set auto-discover network layer up.", errno);
    return;
  }
  // Without the group (no interface up yet, or IPv6 switched off) discovery
  // still binds and answers what reaches it: probes sent to its port, IPv4
  // broadcasts, and on Linux the group's probes too, which a socket bound to
  // the port receives without a membership of its own. The join is tried
  // again while it is missing (see below). An IPv4 socket has no group.
  bool joined = discovery_socket.IsV4();
  if (!joined) {
    joined = discovery_socket.JoinGroup(ALL_NODES_GROUP, 0);
    if (!joined) PrintErrorLine("Cannot join IPv6 multicast group", errno);
  }

  auto address = std::make_unique<Address6>(kotu::net::UnspecifiedAddress6());
  kotu::net::SetPort(*address, DISCOVERY_PORT_BASE);
  discovery_address = std::make_unique<Address6>(*address);

  static constexpr PortProbeLines kLines = {"Successfully bound UDP auto-discover port %i.\n",
                                            "Cannot bind UDP auto-discover port %i.\n",
                                            "All UDP auto-discover ports are in use. Close other instances before."};
  const bool bound = BindFirstFreePort(discovery_socket, *discovery_address, DISCOVERY_PORT_BASE, kLines);
  if (!bound) {
    discovery_address.reset();
    address.reset();
    return;
  }

  auto buffer = std::make_unique<std::uint8_t[]>(MAX_DATAGRAM + 1);
  auto pong_text = std::make_unique<char[]>(PONG_CAPACITY);
  while (discovery_running.load()) {
    // Joined, the receive blocks until a datagram comes or the engine stops.
    // While the group is missing it wakes every few seconds to try the join
    // again (the only wake-ups of an idle hub, and only while its network
    // is down), so that a hub started before its network is found once the
    // network is there.
    const int n = joined ? discovery_socket.ReceiveFrom(buffer.get(), MAX_DATAGRAM, *address)
                         : discovery_socket.ReceiveFromWithin(buffer.get(), MAX_DATAGRAM, *address, kRejoinIntervalMs);
    if (!joined && discovery_running.load()) joined = discovery_socket.JoinGroup(ALL_NODES_GROUP, 0);
    if (n < 1) continue;
    HandleProbe(buffer.get(), n, *address, pong_text.get());
  }

  pong_text.reset();
  buffer.reset();
  discovery_address.reset();
  address.reset();
  PrintLine(LineKind::Event, "Exiting auto-discover thread.\n");
}

// One received datagram of n >= 1 bytes in `buffer` (which has room for a
// terminator after it) from `source`: logged, and answered with `pong_text`
// (PONG_CAPACITY bytes) if it is a probe. The reply goes to the source's address at
// port 1812, so `source` leaves with that port.
void KoTU::HandleProbe(std::uint8_t* buffer, int n, Address6& source, char* pong_text) {
  buffer[n] = 0;
  char shown[4 * MAX_DATAGRAM + 1];
  EscapeBytes(buffer, std::strlen(reinterpret_cast<const char*>(buffer)), shown, sizeof shown);
  PrintLine(LineKind::Event, "Auto-discover received %i bytes: %s\n", n, shown);

  if (!IsTextDatagram(buffer, static_cast<std::size_t>(n), PING_TEXT)) return;
  const unsigned short port = server_port.load();
  // No server bound (yet, or at all): there is nothing to point the prober
  // at, so the probe goes unanswered.
  if (port == 0) return;

  kotu::net::SetPort(source, DISCOVERY_PORT_BASE);
  std::snprintf(pong_text, PONG_CAPACITY, PONG_FORMAT, port);
  PrintReplyDestination(pong_text, source);
  discovery_socket.SendTo(pong_text, std::strlen(pong_text), source);
}

}  // namespace kotu_native
