// The status line: where the engine listens while nobody is connected, who is
// connected otherwise.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/console.h"
#include "engine/kotu_native.h"
#include "engine/status_text.h"
#include "host/bridge.h"
#include "net/resolver.h"

namespace kotu_native {

std::string FormatListeningLine(const char* name, unsigned port) {
  const std::size_t size = std::strlen(name) + 21;  // text, ':', five digits, terminator
  std::string line(size, '\0');
  int n = std::snprintf(line.data(), size, "Listening on: %s:%u", name, port);
  line.resize(n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), size - 1));
  return line;
}

bool ConnectedLine::Add(const std::string& name) {
  const std::size_t separator = empty_ ? 0 : 2;
  if (full_ || line_.size() + separator + name.size() + 1 > STATUS_TEXT_CAPACITY) {
    full_ = true;
    return false;
  }
  if (separator) line_ += ", ";
  line_ += name;
  empty_ = false;
  return true;
}

std::string FormatConnectedLine(const std::vector<std::string>& names) {
  ConnectedLine line;
  for (const auto& name : names)
    if (!line.Add(name)) break;
  return line.Text();
}

std::string ShownAddressText(const std::string& ipv6_text) {
  static constexpr std::string_view kMapped = "::ffff:";
  if (ipv6_text.compare(0, kMapped.size(), kMapped) == 0) return ipv6_text.substr(kMapped.size());
  return ipv6_text;
}

// Server thread only. The registry is copied under registry_lock; the name
// lookups, which may take seconds, run after it has been released, and only
// for the remotes the line has room for.
void KoTU::UpdateStatusText() {
  std::vector<kotu::net::Address6> connected;
  {
    std::lock_guard<std::mutex> hold(registry_lock);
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
