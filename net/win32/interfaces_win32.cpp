// Interfaces on Windows. The socket layer asks Winsock only: without the IP
// helper library there is no list of interfaces, so a prober uses the
// default interface (scope 0) and the limited broadcast address, and scope
// ids are numbers.
#include <string>

#include "net/interfaces.h"

namespace kotu::net {

std::vector<Link> UsableLinks() { return {}; }

std::string InterfaceName(std::uint32_t index) { return std::to_string(index); }

std::uint32_t InterfaceIndex(const std::string&) { return 0; }

}  // namespace kotu::net
