// The relay: every data packet of a known remote goes, whole and unchanged,
// to every other registered remote, in key order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

using RelayTest = HubTest;

Bytes Filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x90 + i % 7);
  return b;
}

TEST_F(RelayTest, DataGoesWholeToEveryOtherRemoteOnly) {
  StartEngine();
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  for (Remote* r : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(Connect(*r));

  const Bytes packets[] = {Hex("90 3C 64"), Hex("F8"), Hex("90 3C 64 80 3C 00 FE"), Filled(1500)};
  for (const auto& p : packets) {
    a.Send(p);
    for (Remote* other : {&b, &c}) {
      auto d = other->rx.Receive();
      ASSERT_TRUE(d) << "relay of " << p.size() << " bytes to " << other->host->v6;
      EXPECT_EQ(d->data, p);
      EXPECT_EQ(d->from, NetLab::kHubV6);
      EXPECT_EQ(d->port, 1802) << "relays leave from the server port";
    }
  }
  EXPECT_TRUE(a.rx.Drain().empty()) << "the sender gets nothing back";
  EXPECT_TRUE(console->WaitForLine("Received 1500 bytes."));
  EXPECT_EQ(console->CountLine("Received 7 bytes."), 1);
}

TEST_F(RelayTest, ALoneRemoteIsRelayedToNobody) {
  StartEngine();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(console->WaitForLine("Received 3 bytes."));
  EXPECT_TRUE(a.rx.Drain().empty());
}

TEST_F(RelayTest, OversizedDatagramIsAFailedReceiveAndRelayedToNobody) {
  StartEngine();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Filled(1600));
  a.Send(Filled(1501));
  ASSERT_TRUE(console->WaitForLine("Received -1 bytes.", 2));
  EXPECT_TRUE(b.rx.Drain().empty());
  a.Send(Filled(1500));
  auto d = b.rx.Receive();
  ASSERT_TRUE(d) << "the loop goes on after a failed receive";
  EXPECT_EQ(d->data.size(), 1500u);
}

TEST_F(RelayTest, RelayVisitsRemotesInKeyOrder) {
  StartEngine();
  // Three remotes on one host, so that a single socket sees the relay order.
  // Keys order them by their last address byte first.
  Remote sender = MakeRemote();
  Remote multi = MakeRemote();
  const std::string addresses[] = {"169.254.1.20", "169.254.2.1", "169.254.1.3"};
  for (const auto& a : addresses) {
    lab->AddAddress(*multi.host, a + "/16");
    Udp from = lab->Socket(*multi.host, 0, "::ffff:" + a);
    from.SendTo(NetLab::kHubV4, 1802, Control("CONNECT/KoTU"));
    auto reply = multi.rx.Receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->to, "::ffff:" + a);
  }
  ASSERT_NO_FATAL_FAILURE(Connect(sender));

  sender.Send(Hex("90 3C 64"));
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto d = multi.rx.Receive();
    ASSERT_TRUE(d);
    order.push_back(d->to);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"::ffff:169.254.2.1", "::ffff:169.254.1.3", "::ffff:169.254.1.20"}));

  // The host's messages go out in the same order.
  engine->ProcessMidiMsg(0xB0, 7, 100);
  auto at_sender = sender.rx.Receive();
  ASSERT_TRUE(at_sender);
  EXPECT_EQ(ToHex(at_sender->data), "B0 07 64");
  order.clear();
  for (int i = 0; i < 3; ++i) {
    auto d = multi.rx.Receive();
    ASSERT_TRUE(d);
    EXPECT_EQ(ToHex(d->data), "B0 07 64");
    order.push_back(d->to);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"::ffff:169.254.2.1", "::ffff:169.254.1.3", "::ffff:169.254.1.20"}));

  // The goodbyes go out in the same order.
  engine.reset();
  order.clear();
  for (auto& d : multi.rx.Drain()) {
    EXPECT_EQ(d.data, Control("DISCONNECT/KoTU"));
    order.push_back(d.to);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"::ffff:169.254.2.1", "::ffff:169.254.1.3", "::ffff:169.254.1.20"}));
}

// More remotes than one batched send holds, with copies that the system
// refuses at once (an unreachable route in the hub's namespace) at the start,
// the middle and the end of a batch: every other copy still goes, once, in
// key order, and the host's messages go the same way.
TEST_F(RelayTest, ManyRemotesGetEveryCopyInKeyOrderPastCopiesThatFail) {
  StartEngine();
  Remote sender = MakeRemote();
  Remote multi = MakeRemote();
  // 160 addresses on one host, listed here in key order: keys compare an
  // IPv4-mapped address by its last byte first, then the one before it.
  std::vector<std::string> in_key_order;
  for (int d = 1; d <= 80; ++d)
    for (int c : {3, 4}) in_key_order.push_back("169.254." + std::to_string(c) + "." + std::to_string(d));
  std::string batch;
  for (const auto& a : in_key_order) batch += "addr add " + a + "/16 dev eth0\\n";
  lab->RunIn(*multi.host, "printf \"" + batch + "\" | ip -batch -");
  // They join in another order than the keys'.
  for (std::size_t step = 0; step < in_key_order.size(); ++step) {
    const std::string& a = in_key_order[(step * 67) % in_key_order.size()];
    Udp from = lab->Socket(*multi.host, 0, "::ffff:" + a);
    from.SendTo(NetLab::kHubV4, 1802, Control("CONNECT/KoTU"));
    auto reply = multi.rx.Receive();
    ASSERT_TRUE(reply) << a;
    ASSERT_EQ(reply->to, "::ffff:" + a);
  }
  ASSERT_NO_FATAL_FAILURE(Connect(sender));

  // Positions in key order whose copies the system refuses: the first of
  // all, one inside the first batch of 64, its last, the first of the next
  // batch, two side by side, and the very last.
  const std::set<std::size_t> refused = {0, 10, 63, 64, 100, 101, 159};
  for (std::size_t i : refused) lab->Run("ip route add unreachable " + in_key_order[i] + "/32");
  {
    Udp probe = lab->HubSocket();
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(1802);
    ASSERT_EQ(inet_pton(AF_INET6, ("::ffff:" + in_key_order[10]).c_str(), &to.sin6_addr), 1);
    const std::uint8_t byte = 0xF8;
    ASSERT_LT(sendto(probe.fd(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
        << "the premise: a send to an unreachable route fails at once";
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < in_key_order.size(); ++i)
    if (refused.count(i) == 0) expected.push_back("::ffff:" + in_key_order[i]);

  auto order_of = [&](const Bytes& data) {
    std::vector<std::string> order;
    for (auto& d : multi.rx.Drain()) {
      EXPECT_EQ(d.data, data);
      order.push_back(d.to);
    }
    return order;
  };
  for (const Bytes& p : {Hex("90 3C 64"), Filled(1500), Hex("80 3C 00")}) {
    sender.Send(p);
    EXPECT_EQ(order_of(p), expected) << p.size() << "-byte relay";
  }
  engine->ProcessMidiMsg(0xB0, 7, 100);
  EXPECT_EQ(order_of(Hex("B0 07 64")), expected) << "the host's message";
  auto at_sender = sender.rx.Receive();
  ASSERT_TRUE(at_sender);
  EXPECT_EQ(ToHex(at_sender->data), "B0 07 64");
  // A refused copy is no line of its own: the lines are those of a relay
  // where every copy went.
  EXPECT_EQ(console->CountLine("Received 3 bytes."), 2);
  EXPECT_EQ(console->CountLine("Received 1500 bytes."), 1);
}

// While the server thread is held up (here by a host callback that takes its
// time), what the remotes send waits in the server socket's receive buffer:
// a burst of 2,000 datagrams is all there when the thread comes back, each
// received, delivered and relayed, where the system's default buffer holds
// a few hundred.
TEST_F(RelayTest, ABurstWhileTheServerThreadIsHeldUpIsReceivedWhole) {
  component = std::make_unique<KoTUCLI::KoTU>();
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  std::atomic<int> delivered{0};
  component->SendMidiMessageCallback = [&](int, int, int) {
    if (++delivered == 1) {
      std::unique_lock<std::mutex> hold(mutex);
      held = true;
      changed.notify_all();
      changed.wait_for(hold, std::chrono::seconds(30), [&] { return released; });
    }
  };
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return held; }));
  }
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i) a.Send(Hex("90 3C 65"));
  {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(console->WaitForLine("Received 3 bytes.", 1 + kBurst, std::chrono::seconds(30)))
      << console->CountLine("Received 3 bytes.") << " of " << 1 + kBurst << " received";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (delivered < 1 + kBurst && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(delivered.load(), 1 + kBurst);
  component->SendMidiMessageCallback = nullptr;
}

}  // namespace
}  // namespace kotu::testing
