// A recording stand-in for the socket layer (net/socket.h, net/resolver.h),
// linked into the fuzz targets in place of the real one: nothing is ever
// sent to a network. Sockets open, bind and set options successfully; a
// receive waits, without polling, until the socket is stopped; every send is
// recorded, in order, together with the host reports the targets record.
// Name lookups answer at once: the local host is "fuzz-host" with no
// official name, and no address has a reverse name. This machine's own
// addresses are the loopback and unspecified ones and STAND_IN_OWN_ADDRESSES;
// of those, STAND_IN_HELD_BESIDE are held at every port by another program's
// socket beside the server's wildcard bind, as Windows allows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/socket.h"

namespace kotu::fuzz {

inline constexpr const char* STAND_IN_HOST_NAME = "fuzz-host";
inline constexpr const char* STAND_IN_OWN_ADDRESSES[] = {"2001:db8::1", "fe80::1", "::ffff:169.254.0.1"};
inline constexpr const char* STAND_IN_HELD_BESIDE[] = {"fe80::1"};

// One thing the engine did that a fuzz target checks: a datagram sent, or a
// report to the host.
struct Event {
  enum Kind { kSend, kMidi, kStatus } kind = kSend;
  const net::UdpSocket* socket = nullptr;  // kSend: the sending socket
  std::vector<std::uint8_t> bytes;         // kSend: the datagram
  net::Address6 to;                        // kSend: the whole 28-byte record
  int status = 0, data1 = 0, data2 = 0;    // kMidi
  std::string text;                        // kStatus

  bool operator==(const Event& other) const;
};
std::string Describe(const Event& event);

// Any thread. Appends an event.
void Record(Event event);
// The events recorded since the last call, in order.
std::vector<Event> TakeEvents();

// Waits until a receive has been entered on `socket` (the worker that owns it
// is then idle until Stop). False when that did not happen within `timeout`.
bool WaitUntilReceiving(const net::UdpSocket& socket, std::chrono::milliseconds timeout);

}  // namespace kotu::fuzz
