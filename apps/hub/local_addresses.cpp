#include "apps/hub/local_addresses.h"

#include <algorithm>

namespace kotu_hub {

std::vector<LocalAddress> ForRemotes(std::vector<LocalAddress> addresses) {
  std::vector<LocalAddress> kept;
  for (const LocalAddress& a : addresses) {
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const LocalAddress& k) { return k.text == a.text; });
    if (!seen && !a.text.empty()) kept.push_back(a);
  }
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
    if (i > 0) list += i + 1 == addresses.size() ? " or " : ", ";
    list += addresses[i].text;
  }
  return "remotes can reach this hub at " + list + " (UDP port " + std::to_string(port) + name + ")";
}

}  // namespace kotu_hub
