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
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  std::memcpy(&address.sin6_addr, bytes, 16);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return false;
  name = host;
  return true;
}

}  // namespace kotu::net
