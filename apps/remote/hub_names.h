// Hubs by name: the forward lookup of a HUB[:PORT] given by name, and the
// reverse lookup that --list shows. Both may block for as long as the
// system's resolver takes; kotu-remote calls them on its main thread only.
#pragma once

#include <optional>
#include <string>

#include "remote/remote_endpoint.h"

namespace kotu_remote {

// "studio.local", "studio.local:1803", or any form ParseHubAddress takes.
// Nothing, with the reason in `why`, when the name is not found or the port
// is bad.
std::optional<KoTUCLI::HubAddress> LookUpHub(const std::string& text, std::string* why);

// The name the name service gives the hub's address, or "".
std::string NameOf(const KoTUCLI::HubAddress& hub);

}  // namespace kotu_remote
