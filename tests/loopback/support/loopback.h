// Test sockets for the loopback tests, on the platform's own sockets (BSD
// sockets, or raw Winsock on Windows) rather than the library's socket layer,
// and on loopback addresses only (127.0.0.0/8 and ::1).
//
// A remote of these tests is an address of its own in 127.0.0.0/8 (or ::1)
// with a socket bound to that address at port 1802, where the hub sends.
// Bound before the engine starts, those sockets keep the engine off [::]:1802,
// so that it binds 1803 and the remotes and the hub share one host.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/bytes.h"

namespace kotu::loopback {

using testing::Bytes;
using testing::Control;
using testing::Datagram;
using testing::Hex;
using testing::ToBytes;
using testing::ToHex;

// The platform's socket library started for the test's own sockets while it
// lives: a Winsock reference of its own on Windows, nothing on POSIX.
class SocketLibraryUser {
 public:
  SocketLibraryUser();
  ~SocketLibraryUser();
  SocketLibraryUser(const SocketLibraryUser&) = delete;
  SocketLibraryUser& operator=(const SocketLibraryUser&) = delete;
};

// A dual-stack IPv6 UDP socket. Owns the handle; movable, not copyable.
class Udp {
 public:
  Udp() = default;
  Udp(Udp&& other) noexcept;
  Udp& operator=(Udp&& other) noexcept;
  ~Udp();

  // A socket bound to `address` (IPv6 text, or dotted IPv4 taken as
  // IPv4-mapped) at `port` (0: any). Throws std::runtime_error when that
  // fails.
  static Udp Bound(const std::string& address, std::uint16_t port = 0);

  std::uint16_t LocalPort() const;
  // Sends `data` whole to `address` at `port`; throws when it is not sent.
  void SendTo(const std::string& address, std::uint16_t port, const Bytes& data) const;
  // The next datagram, or nothing within `timeout`.
  std::optional<Datagram> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Every datagram that arrives until `quiet` passes without one.
  std::vector<Datagram> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) const;

 private:
  std::intptr_t handle_ = -1;  // a SOCKET on Windows, a descriptor elsewhere; -1: none
};

}  // namespace kotu::loopback
