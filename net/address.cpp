// The address record helpers that are the same on every platform.
#include "net/address.h"

namespace kotu::net {

Address6 UnspecifiedAddress6() {
  Address6 a;
  a.family = Inet6Family();
  return a;
}

// The port is kept in network byte order: most significant byte first.
std::uint16_t PortOf(const Address6& a) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a.port_be);
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void SetPort(Address6& a, std::uint16_t host_order_port) {
  auto* p = reinterpret_cast<std::uint8_t*>(&a.port_be);
  p[0] = static_cast<std::uint8_t>(host_order_port >> 8);
  p[1] = static_cast<std::uint8_t>(host_order_port & 0xFF);
}

bool IsV4Mapped(const std::uint8_t b[16]) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xFF && b[11] == 0xFF;
}

}  // namespace kotu::net
