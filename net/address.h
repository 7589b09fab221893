// The 28-byte IPv6 socket address record in which every address is held and
// passed, and what the engine needs to know about one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kotu::net {

// Layout-compatible with the platform's IPv6 socket address (sockaddr_in6):
// family, port in network byte order, flow information, 16 address bytes,
// scope id. A plain value; copying it copies the whole record.
struct Address6 {
  std::uint16_t family = 0;
  std::uint16_t port_be = 0;  // network byte order
  std::uint32_t flowinfo = 0;
  std::uint8_t bytes[16] = {};
  std::uint32_t scope_id = 0;
};
static_assert(sizeof(Address6) == 28, "the address record is 28 bytes on the wire API");

inline constexpr int kAddress6Length = 28;

// The platform's value of AF_INET6 (10 on Linux, 23 on Windows).
std::uint16_t Inet6Family();

// 28 zero bytes with the family set: the unspecified address [::], port 0.
Address6 UnspecifiedAddress6();

// Port conversions between host and network byte order.
std::uint16_t PortOf(const Address6& a);
void SetPort(Address6& a, std::uint16_t host_order_port);

// True for ::ffff:a.b.c.d: ten zero bytes, then 0xFF 0xFF.
bool IsV4Mapped(const std::uint8_t bytes[16]);

// Standard IPv6 text of the 16 bytes (IPv4-mapped ones as ::ffff:a.b.c.d) into
// `out`, which holds `size` bytes. Returns false when the conversion fails.
bool FormatAddress(const std::uint8_t bytes[16], char* out, std::size_t size);

// Parses an IPv6 (or dotted IPv4, taken as IPv4-mapped) literal. Scope is not
// parsed. Returns false on bad text.
bool ParseAddress(const std::string& text, Address6& out);

}  // namespace kotu::net
