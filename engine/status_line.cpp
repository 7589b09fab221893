// The status line: where the engine listens while nobody is connected, who is
// connected otherwise.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/console.h"
#include "engine/kotu_native.h"
#include "engine/status_text.h"
#include "host/bridge.h"
#include "net/resolver.h"

namespace kotu_native {

// Server thread only. The registry is copied under registry_lock; the name
// lookups, which may take seconds, run after it has been released, and only
// for the remotes the line has room for.
void KoTU::UpdateStatusText() {
  std::vector<kotu::net::Address6> connected;
  {
    kotu::MutexLock hold(registry_lock);
    if (remotes) {
      connected.reserve(remotes->size());
      for (const auto& [key, address] : *remotes) connected.push_back(address);
    }
  }

  std::string line;
  if (connected.empty()) {
    char host[1024];
    std::string official;
    const char* name = UNKNOWN_HOST_NAME;
    if (kotu::net::LocalHostName(host, sizeof host)) {
      name = kotu::net::CanonicalName(host, official) ? official.c_str() : host;
    }
    line = FormatListeningLine(name, kotu::net::PortOf(*server_address));
  } else {
    ConnectedLine names;
    for (const auto& address : connected) {
      std::string name;
      if (!kotu::net::NameOfAddress(address.bytes, name)) {
        char text[65];
        if (kotu::net::FormatAddress(address.bytes, text, sizeof text)) {
          name = ShownAddressText(text);
        } else {
          PrintErrorLine("Error converting IP address", errno);
          name = "unidentified address";
        }
      }
      if (!names.Add(name)) break;  // the line is full: the rest are not shown
    }
    line = names.Text();
  }
  KoTUCLI::set_status_text(line.c_str());
}

}  // namespace kotu_native
