// Where remotes can reach this hub: the machine's own addresses, and the
// line that names them.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct sockaddr;  // the platform's socket headers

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

// An interface's address `address` as a remote would type it: IPv4, or IPv6
// with the interface after a '%' when it is link-local: `interface_name`, or
// where that is null (Windows) the scope's number. Nothing for the IPv6
// loopback, another family or an address that cannot be written out.
std::optional<LocalAddress> InterfaceAddress(const sockaddr* address, const char* interface_name);

// Those that remotes can use, each once: IPv4 first, then IPv6, then
// link-local IPv6, each kind in the order given.
std::vector<LocalAddress> ForRemotes(std::vector<LocalAddress> addresses);

// The line kotu-hub prints at start (without "kotu-hub: "), for example
//   remotes can reach this hub at 192.0.2.1, 2001:db8::1 or fe80::1%eth0 (UDP port 1802, host name studio)
// `host_name` may be empty; `addresses` as ForRemotes gives them.
std::string WhereToConnectLine(const std::vector<LocalAddress>& addresses, unsigned port, const std::string& host_name);

}  // namespace kotu_hub
