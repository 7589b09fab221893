// The machine's addresses from getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>

#include "apps/hub/local_addresses.h"

namespace kotu_hub {

// Lists interfaces that are up and not loopback, as far as InterfaceAddress accepts them. Entries
// can come without an address, hence the null test. If getifaddrs fails, the list is empty.
std::vector<LocalAddress> ListLocalAddresses() {
  std::vector<LocalAddress> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (const auto a = InterfaceAddress(i->ifa_addr, i->ifa_name)) found.push_back(*a);
  }
  freeifaddrs(list);
  return found;
}

}  // namespace kotu_hub
