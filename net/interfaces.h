// The machine's network interfaces, as far as a prober needs them: where a
// multicast or broadcast probe can go, and the names behind scope ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/address.h"

namespace kotu::net {

// One interface that is up and not loopback.
struct Link {
  std::uint32_t index = 0;  // the scope id of link-local addresses reached through it
  std::string name;
  bool multicast = false;           // IPv6 multicast (ff02::1) can be sent on it
  std::vector<Address6> broadcast;  // its IPv4 broadcast addresses, IPv4-mapped
};

// Every interface that is up and not loopback, in the system's order. Empty
// when the system can't tell (the caller then falls back to the default
// interface).
std::vector<Link> UsableLinks();

// The interface's name, or its number as text when it has none.
std::string InterfaceName(std::uint32_t index);
// The index of the interface called `name`, or 0 when there is none.
std::uint32_t InterfaceIndex(const std::string& name);

// An address as a user would type it to reach it: dotted IPv4 for an
// IPv4-mapped address, IPv6 text otherwise, with "%" and the interface's
// name when the address is link-local and has a scope id.
std::string HostText(const Address6& address);

// Parses HostText's forms (also a numeric scope, "fe80::1%2"). The port is
// left 0. Returns false on bad text or an unknown interface.
bool ParseHostText(const std::string& text, Address6& out);

}  // namespace kotu::net
