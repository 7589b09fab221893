// The text form of an address is made here rather than by Winsock's
// inet_ntop, which writes some addresses differently from the C library on
// Linux (ISATAP ones with an embedded dotted IPv4 part, for example). This
// one writes what glibc writes, so the console lines and the status line
// read the same on both systems.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/address.h"

namespace kotu::net {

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

}  // namespace kotu::net
