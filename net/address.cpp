// The address record helpers that are the same on every platform; only the
// text form of an address is each platform's own (posix/, win32/).
#include "net/address.h"

#include <cstring>

#include "net/native_sockets.h"

namespace kotu::net {

static_assert(sizeof(sockaddr_in6) == sizeof(Address6), "record matches the platform's");
static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(Address6, port_be));
static_assert(offsetof(sockaddr_in6, sin6_flowinfo) == offsetof(Address6, flowinfo));
static_assert(offsetof(sockaddr_in6, sin6_addr) == offsetof(Address6, bytes));
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == offsetof(Address6, scope_id));

std::uint16_t Inet6Family() { return AF_INET6; }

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

// IPv6 text always has a colon and dotted IPv4 text never has one. The test
// comes first because some inet_pton implementations (wine's) take
// "127.0.0.2" for IPv6 text.
bool ParseAddress(const std::string& text, Address6& out) {
  out = UnspecifiedAddress6();
  if (text.find(':') != std::string::npos) return inet_pton(AF_INET6, text.c_str(), out.bytes) == 1;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  out.bytes[10] = out.bytes[11] = 0xFF;
  std::memcpy(out.bytes + 12, &v4, 4);
  return true;
}

}  // namespace kotu::net
