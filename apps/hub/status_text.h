// The component's status line read back: where the hub listens.
#pragma once

#include <optional>
#include <string>

namespace kotu_hub {

struct Listening {
  std::string host_name;  // as the library names this machine
  unsigned port = 0;      // the server port it bound
};

// "Listening on: studio.local:1802" -> {"studio.local", 1802}; nothing for
// any other text (a "Connected to: " line among them).
std::optional<Listening> ParseListening(const std::string& status);

}  // namespace kotu_hub
