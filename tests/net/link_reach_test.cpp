// What the system says of an address, in a lab whose hub side is this
// thread's namespace: hosts that have looked the hub up are known; addresses
// of the link nobody has sent from are not, also after the hub has tried to
// reach them; what is reached through a router, on a link without
// link-layer addresses or on this machine needs no look-up.
#include "net/link_reach.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "net/address.h"
#include "tests/support/hub_test.h"
#include "tests/support/netlab.h"

namespace kotu::testing {
namespace {

using net::LinkReach;
using net::ReachOf;

net::Address6 AddressOf(const std::string& text, const std::string& link = "") {
  net::Address6 a;
  a.family = AF_INET6;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) != 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), a.bytes + 12), 1) << text;
  }
  if (!link.empty()) a.scope_id = if_nametoindex(link.c_str());
  return a;
}

const char* Name(LinkReach r) {
  switch (r) {
    case LinkReach::kKnown:
      return "known";
    case LinkReach::kUnknown:
      return "unknown";
    case LinkReach::kCannotTell:
      return "cannot tell";
  }
  return "?";
}

TEST(LinkCheck, WhatTheSystemKnowsOfAnAddress) {
  KOTU_REQUIRE_NETLAB();
  NetLab lab;
  const NetLab::Host& phone = lab.AddHost();
  // The phone sends to the hub over IPv6 (global and link-local) and IPv4:
  // it looks the hub up each time, and the hub learns its link-layer
  // address.
  lab.RunOn(phone, [&] {
    const Udp s = lab.Socket(phone);
    s.SendTo(NetLab::kHubV6, 9, Hex("00"));
    s.SendTo(NetLab::kHubLinkLocal, 9, Hex("00"), phone.ifindex);
    s.SendTo(NetLab::kHubV4, 9, Hex("00"));
  });
  // The hub has tried to reach an address nobody holds: its look-up is
  // under way, and then fails.
  lab.HubSocket().SendTo("2001:db8::98", 9, Hex("00"));
  lab.HubSocket().SendTo("169.254.0.98", 9, Hex("00"));
  // A network behind the phone, and a link without link-layer look-ups.
  lab.Run("ip -6 route add 2001:db8:5::/64 via " + phone.v6 +
          " && ip link add d0 type veth peer name d1 && ip link set d0 arp off"
          " && ip addr add 2001:db8:6::1/64 dev d0 nodad && ip link set d1 up && ip link set d0 up");

  const struct {
    std::string address, link;
    LinkReach expected;
  } cases[] = {
      {phone.v6, "", LinkReach::kKnown},
      {phone.link_local, "br0", LinkReach::kKnown},
      {phone.v4, "", LinkReach::kKnown},
      {"2001:db8::99", "", LinkReach::kUnknown},
      {"fe80::99", "br0", LinkReach::kUnknown},
      {"169.254.0.99", "", LinkReach::kUnknown},
      {"2001:db8::98", "", LinkReach::kUnknown},
      {"2001:db8:5::7", "", LinkReach::kKnown},
      {"2001:db8:6::7", "", LinkReach::kKnown},
      {NetLab::kHubV6, "", LinkReach::kKnown},
      {"::1", "", LinkReach::kKnown},
      {"127.0.0.1", "", LinkReach::kKnown},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(Name(ReachOf(AddressOf(c.address, c.link))), Name(c.expected))
        << c.address << (c.link.empty() ? "" : "%" + c.link);
  }

  // The same in one question: those being looked up (the system has an
  // entry for them), not those it knows nor those it was never asked about.
  const auto unresolved = net::UnresolvedNeighbours();
  const auto listed = [&](const std::string& address) {
    const net::Address6 a = AddressOf(address);
    std::array<std::uint8_t, 16> bytes;
    std::copy(std::begin(a.bytes), std::end(a.bytes), bytes.begin());
    return std::binary_search(unresolved.begin(), unresolved.end(), bytes);
  };
  EXPECT_TRUE(listed("2001:db8::98"));
  EXPECT_TRUE(listed("169.254.0.98"));
  for (const std::string& address : {phone.v6, phone.v4, std::string("2001:db8::99"), std::string(NetLab::kHubV6)})
    EXPECT_FALSE(listed(address)) << address;
}

}  // namespace
}  // namespace kotu::testing
