// Address record helpers on Winsock.
//
// The text form of an address is made here rather than by Winsock's
// inet_ntop, which writes some addresses differently from the C library on
// Linux (ISATAP ones with an embedded dotted IPv4 part, for example). This
// one writes what glibc writes, so the console lines and the status line
// read the same on both systems.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/address.h"
#include "net/win32/winsock_api.h"

namespace kotu::net {

static_assert(sizeof(sockaddr_in6) == sizeof(Address6), "record matches the platform's");
static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(Address6, port_be));
static_assert(offsetof(sockaddr_in6, sin6_flowinfo) == offsetof(Address6, flowinfo));
static_assert(offsetof(sockaddr_in6, sin6_addr) == offsetof(Address6, bytes));
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == offsetof(Address6, scope_id));

std::uint16_t Inet6Family() { return AF_INET6; }

// Eight groups in lower-case hex without leading zeros; the first longest run
// of two or more zero groups written as "::"; the last 32 bits in dotted form
// when the first 96 bits are zero (but for :: and ::1, which the run covers
// further) or are ::ffff:0:0/96.
bool FormatAddress(const std::uint8_t bytes[16], char* out, std::size_t size) {
  unsigned group[8];
  for (int i = 0; i < 8; ++i) group[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

  int best_base = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (group[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group[j] == 0) ++j;
    if (j - i > best_len) {
      best_base = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_base = -1;

  char text[64];  // the longest form has 45 characters
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    if (best_base != -1 && i >= best_base && i < best_base + best_len) {
      if (i == best_base) text[n++] = ':';
      continue;
    }
    if (i != 0) text[n++] = ':';
    if (i == 6 && best_base == 0 && (best_len == 6 || (best_len == 5 && group[5] == 0xFFFF))) {
      n += std::snprintf(text + n, sizeof text - n, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
      break;
    }
    n += std::snprintf(text + n, sizeof text - n, "%x", group[i]);
  }
  if (best_base != -1 && best_base + best_len == 8) text[n++] = ':';
  text[n] = '\0';

  if (static_cast<std::size_t>(n) + 1 > size) {
    errno = ENOSPC;
    return false;
  }
  std::memcpy(out, text, static_cast<std::size_t>(n) + 1);
  return true;
}

// IPv6 text always has a colon and dotted IPv4 text never has one. The test
// comes first because some inet_pton implementations (wine's) take
// "127.0.0.2" for IPv6 text.
bool ParseAddress(const std::string& text, Address6& out) {
  out = UnspecifiedAddress6();
  if (text.find(':') != std::string::npos) return inet_pton(AF_INET6, text.c_str(), out.bytes) == 1;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return false;
  out.bytes[10] = out.bytes[11] = 0xFF;
  std::memcpy(out.bytes + 12, &v4, 4);
  return true;
}

}  // namespace kotu::net
