// Where remotes can reach this hub: the machine's own addresses, and the
// line that names them.
#pragma once

#include <string>
#include <vector>

namespace kotu_hub {

// One address of this machine, as a remote would type it.
struct LocalAddress {
  enum class Kind { kIpv4, kIpv6, kLinkLocal };
  Kind kind = Kind::kIpv4;
  std::string text;  // "192.0.2.1", "2001:db8::1", "fe80::1%eth0" (link-local with its interface)
};

// The addresses of every interface that is up, loopback left out, in the
// order the system lists them. Platform code (posix/, win32/); any thread.
std::vector<LocalAddress> ListLocalAddresses();

// Those that remotes can use, each once: IPv4 first, then IPv6, then
// link-local IPv6, each kind in the order given.
std::vector<LocalAddress> ForRemotes(std::vector<LocalAddress> addresses);

// The line kotu-hub prints at start (without "kotu-hub: "), for example
//   remotes can reach this hub at 192.0.2.1, 2001:db8::1 or fe80::1%eth0 (UDP port 1802, host name studio)
// `host_name` may be empty; `addresses` as ForRemotes gives them.
std::string WhereToConnectLine(const std::vector<LocalAddress>& addresses, unsigned port, const std::string& host_name);

}  // namespace kotu_hub
