// The discovery responder: probes by multicast and unicast, IPv6 and IPv4,
// and what it prints for them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

using DiscoveryTest = HubTest;

TEST_F(DiscoveryTest, MulticastProbeAcrossTheLinkIsAnsweredAtPort1812) {
  StartEngine();
  Remote a = MakeRemote(777);
  const int off = 0;  // the host's own sockets are not to hear its probe
  setsockopt(a.tx.fd(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off);
  // ff02::1 is link-local scope, so the interface index is needed to pick the link the probe
  // leaves on.
  a.tx.SendTo("ff02::1", 1812, ToBytes("PING/KoTU"), a.host->ifindex);
  auto pong = a.disc.Receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, ToBytes("PONG/KoTU:1802"));
  EXPECT_EQ(pong->port, 1812);
  EXPECT_TRUE(a.tx.Drain(std::chrono::milliseconds(100)).empty()) << "nothing to the probe's own port";
  // Each address byte is printed in decimal without padding: fe 80 becomes 254128, and the final
  // 00 16 becomes 022. The received line is printed before this one, so the count below can be
  // taken without waiting.
  ASSERT_TRUE(console->WaitForLine("Sending \"PONG/KoTU:1802\" reply to: 254128:00:00:00:00:00:00:022"));
  EXPECT_EQ(console->CountLine("Auto-discover received 9 bytes: PING/KoTU"), 1);
}

TEST_F(DiscoveryTest, IPv4ProbeIsAnsweredOverIPv4) {
  StartEngine();
  Remote a = MakeRemote(777);
  a.tx.SendTo(NetLab::kHubV4, 1812, ToBytes("PING/KoTU"));
  auto pong = a.disc.Receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, ToBytes("PONG/KoTU:1802"));
  // The IPv4 sender shows up here in mapped form, while the console line has it as plain dotted
  // text.
  EXPECT_EQ(pong->from, "::ffff:169.254.0.1");
  EXPECT_TRUE(console->WaitForLine("Sending \"PONG/KoTU:1802\" reply to: 169.254.0.16"));
}

TEST_F(DiscoveryTest, NearMissesAreLoggedEscapedAndNotAnswered) {
  StartEngine();
  Remote a = MakeRemote();
  struct Case {
    Bytes probe;
    // The count covers the whole datagram, but the text ends at the first zero byte: nine letters
    // plus a zero give 10 bytes and a plain PING/KoTU.
    std::string line;
  } cases[] = {
      {ToBytes("PING/KoTU\n"), "Auto-discover received 10 bytes: PING/KoTU\\x0a"},
      {Bytes{'P', 'I', 'N', 'G', '/', 'K', 'o', 'T', 'U', 0}, "Auto-discover received 10 bytes: PING/KoTU"},
      {ToBytes("PING/KoT"), "Auto-discover received 8 bytes: PING/KoT"},
      {ToBytes("\x1b]0;owned\x07"), "Auto-discover received 10 bytes: \\x1b]0;owned\\x07"},
      {Control("PING/KoTU"), "Auto-discover received 10 bytes: "},
  };
  for (const auto& c : cases) a.tx.SendTo(NetLab::kHubV6, 1812, c.probe);
  // Waiting for every line first shows that each probe was read, so the silence checked next is a
  // refusal and not a delay.
  for (const auto& c : cases) EXPECT_TRUE(console->WaitForLine(c.line)) << c.line;
  EXPECT_TRUE(a.disc.Drain().empty());
  EXPECT_EQ(console->Out().find("Sending"), std::string::npos);
}

}  // namespace
}  // namespace kotu::testing
