// Address record helpers on POSIX sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "net/address.h"

namespace kotu::net {

static_assert(sizeof(sockaddr_in6) == sizeof(Address6), "record matches the platform's");
static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(Address6, port_be));
static_assert(offsetof(sockaddr_in6, sin6_flowinfo) == offsetof(Address6, flowinfo));
static_assert(offsetof(sockaddr_in6, sin6_addr) == offsetof(Address6, bytes));
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == offsetof(Address6, scope_id));

std::uint16_t Inet6Family() { return AF_INET6; }

bool FormatAddress(const std::uint8_t bytes[16], char* out, std::size_t size) {
  return inet_ntop(AF_INET6, bytes, out, static_cast<socklen_t>(size)) != nullptr;
}

bool ParseAddress(const std::string& text, Address6& out) {
  out = UnspecifiedAddress6();
  if (inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  out.bytes[10] = out.bytes[11] = 0xFF;
  std::memcpy(out.bytes + 12, &v4, 4);
  return true;
}

}  // namespace kotu::net
