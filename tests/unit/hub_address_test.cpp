// A hub's address as users type it and as kotu-remote prints it.
#include <gtest/gtest.h>

#include "remote/remote_endpoint.h"

namespace KoTUCLI {
namespace {

TEST(HubAddress, ParsesEveryFormAndSpellsEachAddressOneWay) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", 1802},
      {"192.0.2.1:1803", "192.0.2.1", 1803},
      {"192.0.2.1:65535", "192.0.2.1", 65535},
      {"2001:db8::1", "2001:db8::1", 1802},
      {"[2001:db8::1]:1805", "2001:db8::1", 1805},
      {"[2001:DB8:0::1]", "2001:db8::1", 1802},
      {"::ffff:192.0.2.7", "192.0.2.7", 1802},
      {"fe80::1%lo", "fe80::1%lo", 1802},
      {"fe80::1%1", "fe80::1%lo", 1802},
      {"[fe80::1%lo]:1811", "fe80::1%lo", 1811},
  };
  for (const auto& c : cases) {
    const auto hub = ParseHubAddress(c.text);
    // Fatal on purpose: the next lines dereference `hub`.
    ASSERT_TRUE(hub) << c.text;
    EXPECT_EQ(hub->host, c.host) << c.text;
    EXPECT_EQ(hub->port, c.port) << c.text;
  }
}

// Ports 0 and 65536 sit just outside the accepted range, whose top, 65535, parses above. Brackets
// are refused around IPv4, and so is a trailing space.
TEST(HubAddress, RefusesBadText) {
  for (const char* text : {"", ":1802", "192.0.2.1:", "192.0.2.1:0", "192.0.2.1:65536", "192.0.2.1:18a", "192.0.2.1:-1",
                           "192.0.2.256", "[192.0.2.1]:1802", "[2001:db8::1", "[2001:db8::1]1802", "[2001:db8::1]:",
                           "fe80::1%nosuchif0", "fe80::1%", "192.0.2.1%lo", "hub.example", "2001:db8::1 "}) {
    EXPECT_FALSE(ParseHubAddress(text)) << '"' << text << '"';
  }
}

// IPv6 text has colons of its own, so the brackets show where the port starts.
TEST(HubAddress, TextPutsBracketsAroundIPv6Only) {
  EXPECT_EQ(HubAddressText({"192.0.2.1", 1802}), "192.0.2.1:1802");
  EXPECT_EQ(HubAddressText({"2001:db8::1", 1803}), "[2001:db8::1]:1803");
  EXPECT_EQ(HubAddressText({"fe80::1%eth0", 1811}), "[fe80::1%eth0]:1811");
}

}  // namespace
}  // namespace KoTUCLI
