/*
 * Turns a remote's address bytes into text, giving "?" when formatting fails.
 */
#include "host/remote_address.h"

#include "net/address.h"

namespace KoTUCLI {

std::string AddressText(const RemoteAddress& address) {
  char text[65];
  if (!kotu::net::FormatAddress(address.bytes, text, sizeof text)) return "?";
  return text;
}

}  // namespace KoTUCLI
