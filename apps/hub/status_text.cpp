/*
 * Takes the host name and port out of a "Listening on: " line, and gives nothing unless the port
 * is a whole number from 1 to 65535.
 */
#include "apps/hub/status_text.h"

#include <cstdlib>

namespace kotu_hub {

std::optional<Listening> ParseListening(const std::string& status) {
  static const std::string kPrefix = "Listening on: ";
  if (status.rfind(kPrefix, 0) != 0) return std::nullopt;
  // The last colon, so a host name containing colons stays whole; without a port, the prefix's own
  // colon is found and rejected below.
  const std::size_t colon = status.rfind(':');
  if (colon == std::string::npos || colon < kPrefix.size()) return std::nullopt;
  const std::string digits = status.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
  if (port == 0 || port > 65535) return std::nullopt;
  return Listening{status.substr(kPrefix.size(), colon - kPrefix.size()), static_cast<unsigned>(port)};
}

}  // namespace kotu_hub
