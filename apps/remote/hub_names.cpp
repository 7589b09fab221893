/*
 * Turns what the user typed for a hub into a numeric address with an optional port, and finds a
 * name for an address. LookUpHub tries the text as a literal address first and asks the resolver
 * only if that fails. It then writes the resolved address back as text, so one parser decides on
 * every form. NameOf goes the other way.
 */
#include "apps/remote/hub_names.h"

#include <netdb.h>
#include <sys/socket.h>

namespace kotu_remote {

namespace {

// The numeric text of the first address `name` has ("192.0.2.1",
// "fe80::1%eth0"), or nothing with the resolver's reason.
std::optional<std::string> NumericAddress(const std::string& name, int flags, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  // On failure nothing is allocated, so only the path below has a list to free.
  if (const int error = getaddrinfo(name.c_str(), nullptr, &hints, &found); error != 0) {
    if (why != nullptr) *why = gai_strerror(error);
    return std::nullopt;
  }
  char text[NI_MAXHOST] = {};
  const int error = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(found);
  if (error != 0) {
    if (why != nullptr) *why = gai_strerror(error);
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

std::optional<KoTUCLI::HubAddress> LookUpHub(const std::string& text, std::string* why) {
  if (auto hub = KoTUCLI::ParseHubAddress(text)) return hub;
  // A name, with ":PORT" or without.
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  // An opening bracket or a second colon means a malformed IPv6 form, which is not worth a
  // resolver query.
  if (name.empty() || name.front() == '[' || port.find(':') != std::string::npos) {
    *why = "no hub address (ADDRESS, NAME, IPV4:PORT, NAME:PORT or [IPV6]:PORT)";
    return std::nullopt;
  }
  const std::optional<std::string> address = NumericAddress(name, 0, why);
  if (!address) return std::nullopt;
  const std::string numeric =
      address->find(':') != std::string::npos && !port.empty() ? "[" + *address + "]" : *address;
  auto hub = KoTUCLI::ParseHubAddress(port.empty() ? numeric : numeric + ":" + port);
  if (!hub) *why = "the port must be 1 to 65535, not '" + port + "'";
  return hub;
}

std::string NameOf(const KoTUCLI::HubAddress& hub) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(hub.host.c_str(), nullptr, &hints, &found) != 0) return {};
  char name[NI_MAXHOST] = {};
  // NI_NAMEREQD makes a nameless address fail instead of coming back as its own digits.
  const bool named = getnameinfo(found->ai_addr, found->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0;
  freeaddrinfo(found);
  return named ? name : "";
}

}  // namespace kotu_remote
