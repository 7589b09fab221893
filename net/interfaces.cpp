// The platform-independent halves of the interface helpers.
#include "net/interfaces.h"

#include <cctype>

namespace kotu::net {

namespace {

bool IsLinkLocal(const std::uint8_t b[16]) {
  // The mask 0xC0 keeps two bits, so fe80 to febf match; 0x0F ignores the multicast flags, so
  // ff02::1 and ff12::1 both match.
  return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] == 0xFF && (b[1] & 0x0F) == 0x02);
}

}  // namespace

std::string HostText(const Address6& address) {
  const std::uint8_t* b = address.bytes;
  if (IsV4Mapped(b))
    return std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
           std::to_string(b[15]);
  char text[64];
  if (!FormatAddress(b, text, sizeof text)) return "?";
  std::string out = text;
  if (IsLinkLocal(b) && address.scope_id != 0) out += "%" + InterfaceName(address.scope_id);
  return out;
}

bool ParseHostText(const std::string& text, Address6& out) {
  const std::size_t percent = text.find('%');
  if (!ParseAddress(text.substr(0, percent), out)) return false;
  if (percent == std::string::npos) return true;
  const std::string scope = text.substr(percent + 1);
  // A bare "%" fails, as does a scope on an IPv4 address; `out` has been overwritten by then.
  if (scope.empty() || IsV4Mapped(out.bytes)) return false;
  // Nine digits at most keep std::stoul within 32 bits; anything longer or not all digits is
  // looked up as a name.
  bool numeric = scope.size() <= 9;
  for (char c : scope) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
  out.scope_id = numeric ? static_cast<std::uint32_t>(std::stoul(scope)) : InterfaceIndex(scope);
  // Zero means an unknown name or a literal "%0"; both are refused.
  return out.scope_id != 0;
}

}  // namespace kotu::net
