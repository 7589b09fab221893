/*
 * Turns the system's socket addresses into text a remote can connect to, and words the line that
 * announces them. InterfaceAddress converts one address, ForRemotes removes repeats and orders the
 * list, and WhereToConnectLine joins the result into a sentence in the order given.
 */
#include "apps/hub/local_addresses.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <algorithm>

namespace kotu_hub {

// `address` must not be null; `interface_name` may be. Other address families, and addresses that
// cannot be written as text, give nullopt.
std::optional<LocalAddress> InterfaceAddress(const sockaddr* address, const char* interface_name) {
  char text[INET6_ADDRSTRLEN] = {};
  LocalAddress a;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    a.text = text;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) || inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr)
      return std::nullopt;
    a.text = text;
    a.kind = LocalAddress::Kind::kIpv6;
    if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) {
      a.kind = LocalAddress::Kind::kLinkLocal;
      // A link-local address is ambiguous without its interface, so the name is appended, as in
      // fe80::1%eth0, or the scope number when there is no name, as in fe80::1%3.
      a.text += "%" + (interface_name != nullptr ? std::string(interface_name) : std::to_string(v6->sin6_scope_id));
    }
  } else {
    return std::nullopt;
  }
  return a;
}

std::vector<LocalAddress> ForRemotes(std::vector<LocalAddress> addresses) {
  std::vector<LocalAddress> kept;
  for (const LocalAddress& a : addresses) {
    // Compares the text, suffix included, so the same link-local address on two interfaces stays
    // as two entries.
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const LocalAddress& k) { return k.text == a.text; });
    if (!seen && !a.text.empty()) kept.push_back(a);
  }
  // Sorts by the order of Kind's enumerators; being stable, it keeps the given order within a
  // kind.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const LocalAddress& x, const LocalAddress& y) { return x.kind < y.kind; });
  return kept;
}

std::string WhereToConnectLine(const std::vector<LocalAddress>& addresses, unsigned port,
                               const std::string& host_name) {
  const std::string name = host_name.empty() ? "" : ", host name " + host_name;
  if (addresses.empty())
    return "remotes can reach this hub only from this machine: it has no network address but loopback (UDP port " +
           std::to_string(port) + name + ")";
  std::string list;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Three addresses read "A, B or C": at i = 1 a comma is added, at i = 2, the last, " or ".
    if (i > 0) list += i + 1 == addresses.size() ? " or " : ", ";
    list += addresses[i].text;
  }
  return "remotes can reach this hub at " + list + " (UDP port " + std::to_string(port) + name + ")";
}

}  // namespace kotu_hub
