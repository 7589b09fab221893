// The machine's addresses from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "apps/hub/local_addresses.h"

namespace kotu_hub {

std::vector<LocalAddress> ListLocalAddresses() {
  std::vector<LocalAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    LocalAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) continue;
      a.text = text;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) || inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr)
        continue;
      a.text = text;
      a.kind = LocalAddress::Kind::kIpv6;
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) {
        a.kind = LocalAddress::Kind::kLinkLocal;
        a.text += std::string("%") + i->ifa_name;
      }
    } else {
      continue;
    }
    found.push_back(a);
  }
  freeifaddrs(list);
  return found;
}

}  // namespace kotu_hub
