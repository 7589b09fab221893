// The machine's addresses on Windows, from the IP helper library.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before iphlpapi.h, which needs its types.
#include <iphlpapi.h>

#include <vector>

#include "apps/hub/local_addresses.h"

namespace kotu_hub {

std::vector<LocalAddress> ListLocalAddresses() {
  std::vector<LocalAddress> found;
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result =
        GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return found;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      LocalAddress a;
      if (sa->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) continue;
        a.text = text;
      } else if (sa->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) || inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr)
          continue;
        a.text = text;
        a.kind = LocalAddress::Kind::kIpv6;
        if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) {
          // Windows names an interface for a scope by its number.
          a.kind = LocalAddress::Kind::kLinkLocal;
          a.text += "%" + std::to_string(v6->sin6_scope_id);
        }
      } else {
        continue;
      }
      found.push_back(a);
    }
  }
  return found;
}

}  // namespace kotu_hub
