// A hub's address as text: "HOST", "HOST:PORT", "[HOST]:PORT".
#include <cctype>

#include "net/interfaces.h"
#include "remote/remote_endpoint.h"

namespace KoTUCLI {

namespace {

// Takes one to five decimal digits with a value from 1 to 65535, and leaves `port` untouched on
// failure. The length limit keeps `value` at 99999 or less, so the sum cannot overflow; leading
// zeros pass, so "01812" gives 1812.
bool ParsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

// Text with two or more colons and no brackets is taken whole as the host, so in "fe80::1:1812"
// the 1812 belongs to the address. Where no port is given, `hub.port` keeps the value HubAddress
// starts with.
std::optional<HubAddress> ParseHubAddress(const std::string& text) {
  HubAddress hub;
  std::string host = text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.substr(1), hub.port))) return std::nullopt;
    if (host.find(':') == std::string::npos) return std::nullopt;  // brackets are for IPv6
  } else if (text.find(':') == text.rfind(':') && text.find(':') != std::string::npos) {
    // One colon: IPv4 and a port.
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (!ParsePort(text.substr(colon + 1), hub.port)) return std::nullopt;
  }
  kotu::net::Address6 parsed{};
  if (!kotu::net::ParseHostText(host, parsed)) return std::nullopt;
  hub.host = kotu::net::HostText(parsed);  // one spelling per address
  return hub;
}

// The brackets keep the port apart from an IPv6 host's own colons, so ParseHubAddress can split
// the text again: "::1" with 1812 gives "[::1]:1812".
std::string HubAddressText(const HubAddress& hub) {
  const bool v6 = hub.host.find(':') != std::string::npos;
  return (v6 ? "[" + hub.host + "]" : hub.host) + ":" + std::to_string(hub.port);
}

}  // namespace KoTUCLI
