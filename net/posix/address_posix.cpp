// The text form of an address on POSIX: the C library's own.
#include <arpa/inet.h>
#include <sys/socket.h>

#include "net/address.h"

namespace kotu::net {

bool FormatAddress(const std::uint8_t bytes[16], char* out, std::size_t size) {
  return inet_ntop(AF_INET6, bytes, out, static_cast<socklen_t>(size)) != nullptr;
}

}  // namespace kotu::net
