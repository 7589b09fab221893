// The search for a free port that both services make at start-up.
#pragma once

#include <cstdint>

#include "net/address.h"
#include "net/socket.h"

namespace kotu_native {

// What a service prints while it searches: printf formats taking the port
// (an int) for the first two, the error printer's text for the last.
struct PortProbeLines {
  const char* bound;      // the port is bound: the search ends
  const char* taken;      // the port could not be bound: the next is tried
  const char* all_taken;  // after the last port's line, with the bind's error
};

// The calling worker's thread. Binds `socket` at `address` to the first port
// of `base` to base + PORT_ATTEMPTS - 1 that it can, printing a line for every
// attempt; `address` leaves with the port of the last attempt. Returns false
// when no port could be bound.
bool BindFirstFreePort(kotu::net::UdpSocket& socket, kotu::net::Address6& address, std::uint16_t base,
                       const PortProbeLines& lines);

}  // namespace kotu_native
