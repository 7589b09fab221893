/*
 * Converts between the readable forms the tests use and raw bytes, without shared state; Hex and
 * ToHex undo each other for upper-case pairs separated by single spaces.
 */
#include "tests/support/bytes.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace kotu::testing {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Hex(std::string_view hex) {
  Bytes out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    const int digit = HexDigit(c);
    if (digit < 0) throw std::invalid_argument("not hex: \"" + std::string(hex) + "\"");
    // The first digit becomes the high half: "3C" gives 3, then (3 << 4) | 12 = 0x3C. Spaces are
    // skipped even inside a pair, so "3 C" is the same single byte.
    value = (value << 4) | static_cast<unsigned>(digit);
    if (++nibbles == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      nibbles = 0;
      value = 0;
    }
  }
  if (nibbles != 0) throw std::invalid_argument("odd number of hex digits: \"" + std::string(hex) + "\"");
  return out;
}

std::string ToHex(const Bytes& bytes) {
  std::string s;
  // Room for the longest piece: a space, two digits and the terminator.
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    s += b;
  }
  return s;
}

Bytes Control(std::string_view text) {
  Bytes out(1 + text.size(), 0);  // sized first: gcc -O2 misjudges an insert after one byte
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

}  // namespace kotu::testing
