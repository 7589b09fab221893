// The engine on a machine whose network is not (yet) what it expects: a hub
// started with its link down, one with IPv6 switched off, one on a system
// where no IPv6 socket can be had at all. Each still answers discovery and
// takes remotes once it can.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/hub_test.h"
#include "tests/support/refused_sockets.h"

namespace kotu::testing {
namespace {

using MissingNetworkTest = HubTest;
using namespace std::chrono_literals;

// Sends a probe every half second until a reply reaches `remote`, for at
// most `patience`.
std::optional<Datagram> ProbeUntilAnswered(const Remote& remote, const std::function<void()>& probe,
                                           std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    probe();
    if (auto pong = remote.disc.Receive(500ms)) return pong;
  }
  return std::nullopt;
}

// How many memberships of ff02::1 the link `device` of the calling thread's
// network namespace counts (/proc/net/igmp6); 0 if none.
int AllNodesUsers(const std::string& device) {
  std::ifstream table("/proc/thread-self/net/igmp6");
  std::string index, dev, group, flags, timer;
  int users = 0;
  while (table >> index >> dev >> group >> users >> flags >> timer)
    if (dev == device && group == "ff020000000000000000000000000001") return users;
  return 0;
}

TEST_F(MissingNetworkTest, HubStartedWithItsLinkDownAnswersAProbeOnceTheLinkIsUp) {
  // No interface up at all: no host on the bridge yet, the bridge and lo
  // down (their addresses kept while down, as they are configured
  // statically here).
  lab->Run(
      "sysctl -qw net.ipv6.conf.br0.keep_addr_on_down=1 net.ipv6.conf.lo.keep_addr_on_down=1"
      " && ip link set br0 down && ip link set lo down");
  StartEngine();
  ASSERT_TRUE(console->WaitForText("Successfully bound UDP auto-discover port 1812.")) << "discovery went on";
  EXPECT_NE(console->Err().find("Cannot join IPv6 multicast group: "), std::string::npos) << "the error line stays";

  // A link-local address is not kept while its link is down: given again.
  lab->Run("ip link set lo up && ip link set br0 up && ip addr replace fe80::1/64 dev br0 nodad");
  Remote a = MakeRemote(777);
  const int off = 0;  // the host's own sockets are not to hear its probe
  setsockopt(a.tx.fd(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off);
  auto pong = ProbeUntilAnswered(
      a, [&] { a.tx.SendTo("ff02::1", 1812, ToBytes("PING/KoTU"), a.host->ifindex); }, 20s);
  ASSERT_TRUE(pong) << "the hub never answered a probe to ff02::1 after its link came up";
  EXPECT_EQ(pong->data, ToBytes("PONG/KoTU:1802"));
  ASSERT_NO_FATAL_FAILURE(Connect(a));

  // And it has joined the group on the link meanwhile (which Linux does not
  // need for the probes above, but other systems do): the link counts two
  // users of ff02::1, the system's own membership and the responder's.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int users = 0;
  while ((users = AllNodesUsers("br0")) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(users, 2) << "the responder did not join ff02::1 once the link was up";
}

TEST_F(MissingNetworkTest, HubWithIPv6SwitchedOffAnswersAnIPv4Probe) {
  Remote a = MakeRemote(777);
  lab->Run(
      "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
      "net.ipv6.conf.br0.disable_ipv6=1 net.ipv6.conf.lo.disable_ipv6=1");
  StartEngine();
  EXPECT_NE(console->Err().find("Cannot join IPv6 multicast group: "), std::string::npos) << "the error line stays";
  auto pong = ProbeUntilAnswered(
      a, [&] { a.tx.SendTo(NetLab::kHubV4, 1812, ToBytes("PING/KoTU")); }, 10s);
  ASSERT_TRUE(pong) << "the IPv4 probe went unanswered";
  EXPECT_EQ(pong->data, ToBytes("PONG/KoTU:1802"));
  EXPECT_EQ(pong->from, "::ffff:169.254.0.1");
  ASSERT_NO_FATAL_FAILURE(Connect(a, NetLab::kHubV4));
}

TEST_F(MissingNetworkTest, WithoutIPv6SocketsTheEngineServesAndAnswersOnIPv4) {
  // The engine is made on a thread of its own, which the filter confines,
  // and whose threads (the engine's) inherit it; the namespace too.
  std::string why;
  bool refused = false;
  std::thread maker([&] {
    refused = RefuseSocketsOnThisThread({AF_INET6}, why);
    if (refused) engine = std::make_unique<kotu_native::KoTU>();
  });
  maker.join();
  if (!refused) KOTU_SKIP_OR_FAIL(why);
  ASSERT_NO_FATAL_FAILURE(WaitForBound());
  EXPECT_EQ(console->CountLine("No IPv6 on this system: the server and discovery use IPv4 only."), 1);
  EXPECT_EQ(console->Err(), "");

  Remote a = MakeRemote(777), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a, NetLab::kHubV4));
  ASSERT_NO_FATAL_FAILURE(Connect(b, NetLab::kHubV4));
  EXPECT_TRUE(console->WaitForLine("New remote: ::ffff:169.254.0.16/777 !"));
  a.Send(Hex("90 3C 64"), NetLab::kHubV4);
  auto relayed = b.rx.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(ToHex(relayed->data), "90 3C 64");
  EXPECT_EQ(relayed->from, "::ffff:169.254.0.1");
  EXPECT_EQ(relayed->port, 1802);

  a.tx.SendTo(NetLab::kHubV4, 1812, ToBytes("PING/KoTU"));
  auto pong = a.disc.Receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, ToBytes("PONG/KoTU:1802"));
  EXPECT_TRUE(console->WaitForLine("Sending \"PONG/KoTU:1802\" reply to: 169.254.0.16"));

  engine.reset();
  auto bye = a.rx.Receive();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, Control("DISCONNECT/KoTU"));
  EXPECT_EQ(console->Err(), "");
}

}  // namespace
}  // namespace kotu::testing
