// Bytes as the tests write and read them: readable hex, control packets, and
// a received datagram with where it came from. Shared by the networked
// tests (netlab.h) and the loopback tests (Linux and Windows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kotu::testing {

using Bytes = std::vector<std::uint8_t>;

// The text's bytes, no terminator.
Bytes ToBytes(std::string_view text);
// "90 3C 64" -> {0x90, 0x3C, 0x64}; spaces are ignored. Throws
// std::invalid_argument for anything but hex digits and spaces, or an odd
// number of digits, so that a mistyped expectation cannot pass unnoticed.
Bytes Hex(std::string_view hex);
// {0x90, 0x3C, 0x64} -> "90 3C 64"
std::string ToHex(const Bytes& bytes);
// A control packet: a zero byte and the text.
Bytes Control(std::string_view text);

struct Datagram {
  Bytes data;
  std::string from;  // IPv6 text of the source (IPv4 as ::ffff:a.b.c.d)
  std::uint16_t port = 0;
  std::string to;  // the destination address it was sent to, same form; empty where not reported
};

}  // namespace kotu::testing
