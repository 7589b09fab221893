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
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  std::memcpy(&a.sin6_addr, address.bytes, sizeof address.bytes);
  a.sin6_scope_id = address.scope_id;
  char host[NI_MAXHOST];
  const int result =
      getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  WSACleanup();
  return result == 0 ? std::string(host) : std::string();
}

}  // namespace kotu_hub
