// The relay: every data packet of a known remote goes, whole and unchanged,
// to every other registered remote, in key order.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kotu::testing
