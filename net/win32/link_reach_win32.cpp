// Windows: not asked. Whether the system holds datagrams for a neighbour it
// cannot find against the socket's send buffer there, as Linux does, is not
// known here: every address is taken as it comes, as before.
#include "net/link_reach.h"

namespace kotu::net {

LinkReach ReachOf(const Address6&) { return LinkReach::kCannotTell; }

std::vector<std::array<std::uint8_t, 16>> UnresolvedNeighbours() { return {}; }

}  // namespace kotu::net
