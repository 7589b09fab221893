// Remote names through the POSIX resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "apps/hub/name_lookups.h"

namespace kotu_hub {

// Reverse-resolves an IPv6 address and blocks until the resolver answers; any failure gives an
// empty string.
std::string LookUpName(const KoTUCLI::RemoteAddress& address) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  std::memcpy(&a.sin6_addr, address.bytes, sizeof address.bytes);
  a.sin6_scope_id = address.scope_id;
  char host[NI_MAXHOST];
  // Without NI_NAMEREQD, an address that has no name would come back as numeric text.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return {};
  return host;
}

}  // namespace kotu_hub
