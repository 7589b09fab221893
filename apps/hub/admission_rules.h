// Who may connect: --allow PREFIX/LEN (repeatable), --max-remotes N and
// --ask.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kotu_hub {

// A network: the first `length` bits of `bytes`. IPv4 networks are held in
// IPv4-mapped form (::ffff:a.b.c.d, 96 bits more), the form in which IPv4
// remotes reach the hub, so "192.0.2.0/24" matches ::ffff:192.0.2.7.
struct Prefix {
  std::array<std::uint8_t, 16> bytes{};
  int length = 0;  // 0 to 128
  bool Contains(const std::uint8_t address[16]) const;
  bool operator==(const Prefix&) const = default;
};

// "2001:db8::/64", "fe80::/10", "192.0.2.0/24", "10.1.2.3/32"; IPv4 lengths
// are 0 to 32, IPv6 ones 0 to 128; without "/LEN" the whole address. Bits
// beyond the length must be 0 ("192.0.2.1/24" is refused: it names a host,
// not a network). Nothing and the reason in `why` when the text is not one.
std::optional<Prefix> ParsePrefix(std::string_view text, std::string* why);

// The 16 bytes of an IPv6 address text or of a dotted IPv4 one (in mapped
// form). No zone ("%eth0"). Nothing when the text is not one.
std::optional<std::array<std::uint8_t, 16>> ParseIpAddress(std::string_view text);

// How many remotes kotu-hub admits at once without --max-remotes: every
// registered remote costs the relay of every datagram, and a stranger on the
// link could otherwise register thousands from forged addresses.
inline constexpr int kDefaultMaxRemotes = 256;

// Why a new remote whose link-layer address this machine does not know is
// refused (without --admit-unknown).
inline constexpr const char* kUnknownOnLinkReason =
    "its link-layer address is not known here yet, as for a forged source (--admit-unknown admits it)";

// The rules as given; the defaults admit every address whose link-layer
// address this machine knows or needs not know (net/link_reach.h), up to
// kDefaultMaxRemotes at once.
struct AdmissionRules {
  std::vector<Prefix> allow;             // empty: every address
  int max_remotes = kDefaultMaxRemotes;  // 0: no limit (--max-remotes 0)
  bool ask = false;                      // --ask: the musician admits each new address
  // --admit-unknown: also a remote whose link-layer address this machine
  // does not know (net/link_reach.h); by default it waits until it is known.
  bool admit_unknown = false;

  bool AdmitsEveryone() const { return allow.empty() && max_remotes == 0 && !ask && admit_unknown; }
  // Whether --allow lets `address` in (every address without it).
  bool Allows(const std::uint8_t address[16]) const;
  // Whether `connected` remotes are as many as the rules admit.
  bool Full(int connected) const { return max_remotes > 0 && connected >= max_remotes; }
  // Why a new remote at `address` is refused while `connected` remotes are
  // registered ("not in --allow", "already 4 remotes (--max-remotes 4)"), or
  // empty when it is admitted. --ask plays no part here (JoinRequests).
  std::string RefusalReason(const std::uint8_t address[16], int connected) const;
};

}  // namespace kotu_hub
