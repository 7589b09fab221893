// Remote names through Winsock's resolver.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "apps/hub/name_lookups.h"

namespace kotu_hub {

std::string LookUpName(const KoTUCLI::RemoteAddress& address) {
  // Winsock counts its start-ups: this one keeps it up for the lookup even
  // while the hub's engine is shutting down.
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return {};
  // An IPv4 remote, which the hub sees at its IPv4-mapped address, has its
  // name under the IPv4 address.
  sockaddr_storage storage{};
  int length = 0;
  if (address.IsV4Mapped()) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, address.bytes + 12, 4);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, address.bytes, sizeof address.bytes);
    a.sin6_scope_id = address.scope_id;
    length = sizeof a;
  }
  char host[NI_MAXHOST];
  const int result =
      getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  WSACleanup();
  return result == 0 ? std::string(host) : std::string();
}

}  // namespace kotu_hub
