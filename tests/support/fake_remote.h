// The tests' fake remote: a remote endpoint played by hand, with sockets at
// an address of its own. Shared by the networked tests (netlab.h's sockets,
// each remote on a host of its own) and the loopback tests on Linux and
// Windows (loopback.h's sockets, each remote at an address of 127.0.0.0/8
// or ::1), so that every test joins a hub the same way.
//
// `Socket` is either test socket: default-constructible, movable, with
// SendTo(address, port, bytes), Receive(timeout) and LocalPort().
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/bytes.h"

namespace kotu::testing {

// Where a hub sends to its remotes, and where discovery replies go.
inline constexpr std::uint16_t kRemoteReceivePort = 1802;
inline constexpr std::uint16_t kDiscoveryReplyPort = 1812;

template <class Socket>
struct FakeRemote {
  std::string address;            // its own address (IPv6 text, or dotted IPv4)
  std::string hub;                // where it reaches the hub
  std::uint16_t hub_port = 1802;  // the hub's server port
  Socket rx;                      // at 1802, where the hub sends
  Socket disc;                    // at 1812, where discovery replies come; none unless asked for
  Socket tx;                      // what it sends from
  std::uint16_t tx_port = 0;      // tx's port

  // Sockets made by `bind(port)` (a socket at the remote's address): rx at
  // 1802, disc at 1812 when `with_discovery`, tx at `tx_port` (0: any).
  template <class Bind>
  static FakeRemote Make(std::string address, std::string hub, std::uint16_t hub_port, Bind&& bind,
                         std::uint16_t tx_port = 0, bool with_discovery = false) {
    FakeRemote r;
    r.address = std::move(address);
    r.hub = std::move(hub);
    r.hub_port = hub_port;
    r.rx = bind(kRemoteReceivePort);
    if (with_discovery) r.disc = bind(kDiscoveryReplyPort);
    r.tx = bind(tx_port);
    r.tx_port = r.tx.LocalPort();
    return r;
  }

  // Sends `data` from tx to the hub, or to `to` at the hub's port.
  void Send(const Bytes& data) const { tx.SendTo(hub, hub_port, data); }
  void Send(const Bytes& data, const std::string& to) const { tx.SendTo(to, hub_port, data); }

  // Its address as a dual-stack hub's lines show it (IPv4 as ::ffff:a.b.c.d).
  std::string Shown() const { return address.find(':') == std::string::npos ? "::ffff:" + address : address; }
};

// Sends "CONNECT/KoTU" to `to` (default: the remote's hub) and expects
// "CONNECTED/HELOHOY" at rx from the hub's port within `timeout`.
template <class Socket>
void ExpectJoined(const FakeRemote<Socket>& remote, const std::string& to,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  remote.Send(Control("CONNECT/KoTU"), to);
  const std::optional<Datagram> reply = remote.rx.Receive(timeout);
  ASSERT_TRUE(reply.has_value()) << "no reply to CONNECT/KoTU from " << remote.address;
  EXPECT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
  EXPECT_EQ(reply->port, remote.hub_port);
}
template <class Socket>
void ExpectJoined(const FakeRemote<Socket>& remote, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  ExpectJoined(remote, remote.hub, timeout);
}

}  // namespace kotu::testing
