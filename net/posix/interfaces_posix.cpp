// Interfaces on POSIX: getifaddrs and the if_* name calls.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "net/interfaces.h"

namespace kotu::net {

std::vector<Link> UsableLinks() {
  std::vector<Link> links;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return links;
  for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const std::uint32_t index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    // getifaddrs gives an entry per address, so one interface can come up several times; its
    // entries are merged into one Link by index.
    auto link = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.index == index; });
    if (link == links.end()) {
      links.push_back(Link{index, i->ifa_name, (i->ifa_flags & IFF_MULTICAST) != 0, {}});
      // push_back may move the elements, so the iterator is taken anew.
      link = links.end() - 1;
    }
    // Checked only after the Link exists, so an interface without IPv4 is still listed, with no
    // broadcast address.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST)) continue;
    // The subnet's broadcast address; computed from the netmask when the
    // interface was given none (as `ip addr add` without `brd` leaves it).
    std::uint32_t broadcast = 0;
    if (i->ifa_broadaddr != nullptr && i->ifa_broadaddr->sa_family == AF_INET)
      broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
    if (broadcast == 0 && i->ifa_netmask != nullptr) {
      const std::uint32_t mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
      if (ntohl(mask) < 0xFFFFFFFEu)  // a /31 or /32 has no broadcast address
        broadcast = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr | ~mask;
    }
    if (broadcast == 0) continue;
    Address6 to = UnspecifiedAddress6();
    to.bytes[10] = to.bytes[11] = 0xFF;
    // Already in network order, so the four bytes are copied as they are.
    std::memcpy(to.bytes + 12, &broadcast, 4);
    link->broadcast.push_back(to);
  }
  // The list is freed only here, after names and addresses have been copied out, so no path inside
  // the loop may return early.
  freeifaddrs(all);
  return links;
}

std::string InterfaceName(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name) == nullptr) return std::to_string(index);
  return name;
}

std::uint32_t InterfaceIndex(const std::string& name) { return if_nametoindex(name.c_str()); }

}  // namespace kotu::net
