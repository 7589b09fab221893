// A remote's address as the component reports it to the host.
#pragma once

#include <cstdint>
#include <string>

#include "host/export.h"

namespace KoTUCLI {

// The 28-byte IPv6 socket address record in which the engine holds every
// address, laid out as the platform's sockaddr_in6: family, port in network
// byte order, flow information, 16 address bytes, scope id. IPv4 remotes
// appear in IPv4-mapped form (::ffff:a.b.c.d). A plain value.
struct RemoteAddress {
  std::uint16_t family = 0;
  std::uint16_t port_be = 0;  // network byte order
  std::uint32_t flowinfo = 0;
  std::uint8_t bytes[16] = {};
  std::uint32_t scope_id = 0;  // interface index of a link-local address, else 0

  // The port in host byte order.
  std::uint16_t Port() const {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&port_be);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  // True for an IPv4 remote (::ffff:a.b.c.d).
  bool IsV4Mapped() const {
    for (int i = 0; i < 10; ++i)
      if (bytes[i] != 0) return false;
    return bytes[10] == 0xFF && bytes[11] == 0xFF;
  }
};
static_assert(sizeof(RemoteAddress) == 28, "the address record is 28 bytes");

// The standard IPv6 text of the address bytes, as the console lines show it:
// "2001:db8::16", "fe80::16", "::ffff:192.0.2.7". Any thread.
KOTU_API std::string AddressText(const RemoteAddress& address);

}  // namespace KoTUCLI
