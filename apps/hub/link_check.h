// Whether a new remote's address is one this machine can already reach on
// its link.
//
// A host on the link looks this machine's address up (IPv6 neighbour
// discovery, ARP) before it can send it a datagram, and the system keeps the
// link-layer address of whoever looks it up. A request to join from an
// address of the link whose link-layer address the system does not know was
// sent from a forged source: nobody there asked. Every datagram the hub sent
// such a remote would wait in the system for a link-layer answer that never
// comes, charged to the hub's socket until the system gives up (seconds),
// and a few hundred of them fill the room the copies to real remotes need:
// the relay would wait for them.
#pragma once

#include "host/remote_address.h"

namespace kotu_hub {

enum class LinkReach {
  // Its link-layer address is known, or it is not reached as a neighbour
  // (through a router, on a link without link-layer addresses, this
  // machine itself).
  kKnown,
  // On a link of this machine's, and its link-layer address is not known:
  // none was ever learnt, or the last look-up failed.
  kUnknown,
  // The system does not say (not Linux, or the question failed).
  kCannotTell,
};

// Asks the system; a few system calls, no waiting on the network. Any
// thread.
LinkReach ReachOf(const KoTUCLI::RemoteAddress& address);

}  // namespace kotu_hub
