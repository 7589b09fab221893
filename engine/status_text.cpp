// The status line's two forms, as text.
#include "engine/status_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kotu_native {

std::string FormatListeningLine(const char* name, unsigned port) {
  const std::size_t size = std::strlen(name) + 21;  // text, ':', five digits, terminator
  std::string line(size, '\0');
  int n = std::snprintf(line.data(), size, "Listening on: %s:%u", name, port);
  // snprintf returns the length it needed, so a port of more than five digits is capped at what
  // was written, and a format error leaves an empty line.
  line.resize(n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), size - 1));
  return line;
}

bool ConnectedLine::Add(const std::string& name) {
  const std::size_t separator = empty_ ? 0 : 2;
  // The 1 is room for the terminator: after the 14-byte prefix, a first name of 16369 bytes still
  // fits. Once full_ is set, even a shorter name is refused.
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

}  // namespace kotu_native
