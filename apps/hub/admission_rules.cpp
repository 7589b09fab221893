/*
 * Turns address and network texts into 16-byte values and tests remotes against them. Both
 * families end in one form, IPv4 behind ::ffff:, so a single bitwise comparison serves them.
 * ParsePrefix yields networks with no bit set past their length, and Prefix::Contains relies on
 * that when AdmissionRules walks its list.
 */
#include "apps/hub/admission_rules.h"

#include <charconv>

namespace kotu_hub {

namespace {

// Takes the whole text or nothing: for an unsigned value from_chars accepts no sign, space or 0x
// and reports overflow as an error, and the test of `end` refuses anything after the digits.
std::optional<unsigned> Number(std::string_view text, int base, unsigned max) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// "a.b.c.d", each 0 to 255 in decimal.
std::optional<std::array<std::uint8_t, 4>> ParseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    // Here `dot` is the part's length, so three digits at most. The fourth part is all that
    // remains: in "1.2.3.4.5" it is "4.5", which Number refuses at the dot.
    if (dot == std::string_view::npos || dot > 3) return std::nullopt;
    const auto part = Number(text.substr(0, dot), 10, 255);
    if (!part || (dot > 1 && text[0] == '0')) return std::nullopt;  // no leading zeros
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*part);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return text.empty() ? std::optional(out) : std::nullopt;
}

// Groups of up to four hex digits; `bytes` gets 2 bytes per group, and the
// last two groups may be a dotted IPv4 address. Returns the number of bytes.
std::optional<std::size_t> ParseGroups(std::string_view text, std::uint8_t* bytes, std::size_t room) {
  std::size_t n = 0;
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      const auto v4 = ParseIpv4(group);
      if (!v4 || n + 4 > room) return std::nullopt;
      for (std::uint8_t b : *v4) bytes[n++] = b;
      return n;
    }
    // The size test refuses "00001", which Number alone would take as 1; an empty group, as in
    // ":1", fails inside Number.
    const auto value = group.size() <= 4 ? Number(group, 16, 0xFFFF) : std::nullopt;
    if (!value || n + 2 > room) return std::nullopt;
    bytes[n++] = static_cast<std::uint8_t>(*value >> 8);
    bytes[n++] = static_cast<std::uint8_t>(*value & 0xFF);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (text.empty()) return std::nullopt;  // a trailing ':'
  }
  return n;
}

std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    const auto n = ParseGroups(text, out.data(), 16);
    if (!n || *n != 16) return std::nullopt;
    return out;
  }
  const std::string_view head = text.substr(0, gap), tail = text.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return std::nullopt;
  std::array<std::uint8_t, 16> back{};
  const auto h = head.empty() ? std::optional<std::size_t>(0) : ParseGroups(head, out.data(), 14);
  const auto t = tail.empty() ? std::optional<std::size_t>(0) : ParseGroups(tail, back.data(), 14);
  // At most 14 bytes are written out, so "::" stands for at least one group of zeros.
  if (!h || !t || *h + *t > 14) return std::nullopt;
  // Moves the tail to the end and leaves the gap zero: "2001:db8::1" has h = 4 and t = 2, so
  // back[0] and back[1] land in out[14] and out[15].
  for (std::size_t i = 0; i < *t; ++i) out[16 - *t + i] = back[i];
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> ParseIpAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ParseIpv6(text);
  const auto v4 = ParseIpv4(text);
  if (!v4) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  out[10] = out[11] = 0xFF;
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(12 + i)] = (*v4)[static_cast<std::size_t>(i)];
  return out;
}

bool Prefix::Contains(const std::uint8_t address[16]) const {
  const int whole = length / 8, rest = length % 8;
  for (int i = 0; i < whole; ++i)
    if (address[i] != bytes[static_cast<std::size_t>(i)]) return false;
  // At length 128 `whole` is 16, and this return keeps the last comparison from reading past both
  // arrays.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address[whole] & mask) == bytes[static_cast<std::size_t>(whole)];
}

std::optional<Prefix> ParsePrefix(std::string_view text, std::string* why) {
  const std::size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  // The family is read from the text, since an IPv4 address and its mapped IPv6 spelling give the
  // same bytes.
  const bool v6 = address.find(':') != std::string_view::npos;
  const auto bytes = ParseIpAddress(address);
  if (!bytes) {
    *why = "'" + std::string(address) + "' is not an IPv4 or IPv6 address";
    return std::nullopt;
  }
  const unsigned max = v6 ? 128 : 32;
  unsigned length = max;
  if (slash != std::string_view::npos) {
    const auto given = Number(text.substr(slash + 1), 10, max);
    if (!given) {
      *why = "the length after '/' must be a number from 0 to " + std::to_string(max);
      return std::nullopt;
    }
    length = *given;
  }
  Prefix prefix;
  prefix.bytes = *bytes;
  prefix.length = static_cast<int>(v6 ? length : length + 96);
  // Every bit past the length must be 0.
  Prefix masked;
  masked.length = prefix.length;
  for (int bit = 0; bit < prefix.length; ++bit) {
    const auto i = static_cast<std::size_t>(bit / 8);
    masked.bytes[i] |= static_cast<std::uint8_t>(prefix.bytes[i] & (0x80 >> (bit % 8)));
  }
  if (masked.bytes != prefix.bytes) {
    *why = "'" + std::string(text) + "' has bits set beyond its length (a network is written like 192.0.2.0/24)";
    return std::nullopt;
  }
  return prefix;
}

bool AdmissionRules::Allows(const std::uint8_t address[16]) const {
  if (allow.empty()) return true;
  for (const Prefix& p : allow)
    if (p.Contains(address)) return true;
  return false;
}

// The list is asked before the limit, so an address outside it gets that reason even when the hub
// is full. `connected` must not count the new remote: with a limit of 4, a count of 3 admits and 4
// refuses.
std::string AdmissionRules::RefusalReason(const std::uint8_t address[16], int connected) const {
  if (!Allows(address)) return "not in --allow";
  if (Full(connected))
    return "already " + std::to_string(connected) + (connected == 1 ? " remote" : " remotes") + " (--max-remotes " +
           std::to_string(max_remotes) + ")";
  return {};
}

}  // namespace kotu_hub
