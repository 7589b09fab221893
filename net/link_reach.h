// Whether this machine can reach an address on its link now: whether the
// system knows the address's link-layer address.
//
// A datagram to an address of the link whose link-layer address is not
// known waits in the system while it asks for it, charged to the sending
// socket until the answer comes or the system gives up (seconds later). A
// few hundred such datagrams fill the socket's send buffer, and then every
// send waits, to whichever address. Two cases matter: a machine that has
// left the link (the system asks again for every datagram sent to it), and
// a source address that was forged (nobody there ever answers). A host on
// the link looks this machine up (IPv6 neighbour discovery, ARP) before it
// can send it a datagram, and the system keeps the link-layer address of
// whoever does: a request from an address of the link whose link-layer
// address is not known came from a forged source.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "net/address.h"

namespace kotu::net {

enum class LinkReach {
  // Its link-layer address is known, or it is not reached as a neighbour
  // (through a router, on a link without link-layer addresses, this
  // machine itself).
  kKnown,
  // On a link of this machine's, and its link-layer address is not known:
  // none was ever learnt, a look-up is under way, or the last one failed.
  kUnknown,
  // The system does not say (not Linux, or the question failed).
  kCannotTell,
};

// Asks the system; a few system calls, no waiting on the network. Any
// thread.
LinkReach ReachOf(const Address6& address);

// The addresses on this machine's links whose link-layer address the system
// is looking up or has failed to find (IPv4 ones in mapped form, as remotes
// have them), in ascending byte order: one question to the system for all
// of them. Empty where the system does not say (not Linux, or the question
// failed). Any thread.
std::vector<std::array<std::uint8_t, 16>> UnresolvedNeighbours();

}  // namespace kotu::net
