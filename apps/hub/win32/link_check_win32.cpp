// Windows: not asked. Whether the system holds datagrams for a neighbour it
// cannot find against the socket's send buffer there, as Linux does, is not
// known here, so every request is admitted as before.
#include "apps/hub/link_check.h"

namespace kotu_hub {

LinkReach ReachOf(const KoTUCLI::RemoteAddress&) { return LinkReach::kCannotTell; }

}  // namespace kotu_hub
