// Name lookups through getaddrinfo/getnameinfo, which keep no static storage
// (unlike gethostbyname and gethostbyaddr). On Winsock they need the socket
// library started, which it is on the server thread that asks.
#include "net/resolver.h"

#include <cstring>

#include "net/native_sockets.h"

namespace kotu::net {

bool LocalHostName(char* buffer, std::size_t size) {
  if (size == 0) return false;
  buffer[size - 1] = '\0';
  if (gethostname(buffer, static_cast<native::NameLength>(size - 1)) != 0) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

bool CanonicalName(const char* host, std::string& official) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  const bool found = result->ai_canonname != nullptr && result->ai_canonname[0] != '\0';
  if (found) official = result->ai_canonname;
  freeaddrinfo(result);
  return found;
}

bool NameOfAddress(const std::uint8_t bytes[16], std::string& name) {
  // An IPv4-mapped address is the IPv4 address it carries: its name is
  // registered for that (a hosts file line "192.0.2.7 laptop", a PTR record
  // under in-addr.arpa), not for ::ffff:192.0.2.7.
  sockaddr_in6 address{};
  sockaddr_in v4{};
  const sockaddr* asked = reinterpret_cast<const sockaddr*>(&address);
  native::AddressLength length = sizeof address;
  if (IsV4Mapped(bytes)) {
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, bytes + 12, 4);
    asked = reinterpret_cast<const sockaddr*>(&v4);
    length = sizeof v4;
  } else {
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, bytes, 16);
  }
  char host[NI_MAXHOST];
  if (getnameinfo(asked, length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) return false;
  name = host;
  return true;
}

}  // namespace kotu::net
