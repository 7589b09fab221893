// Port probing: each service takes the first free port of its ten.
#include <gtest/gtest.h>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

using PortsTest = HubTest;

// The first two server ports and the first three discovery ports are taken, so the services must
// settle on 1804 and 1815. The two offsets differ, so a reply that derived one port from the other
// would not pass.
TEST_F(PortsTest, BusyPortsAreSkippedAndTheReplyNamesTheServerPort) {
  std::vector<Udp> busy;
  // The sockets stay in the vector so that their ports remain bound while the engine searches.
  for (std::uint16_t p : {1802, 1803, 1812, 1813, 1814}) busy.push_back(lab->HubSocket(p));
  engine = std::make_unique<kotu_native::KoTU>();
  ASSERT_NO_FATAL_FAILURE(WaitForBound(1804, 1815));

  const auto out = console->OutLines();
  const auto server = ServerLines(out);
  // Order counts here: ports are tried upwards, with one line per failure, and the search stops at
  // the first success.
  EXPECT_EQ(
      std::vector<std::string>(server.begin(), server.begin() + 4),
      (std::vector<std::string>{"Starting server thread...", "Cannot bind UDP server port 1802.",
                                "Cannot bind UDP server port 1803.", "Successfully bound UDP server port 1804."}));
  for (int p : {1812, 1813, 1814})
    EXPECT_EQ(console->CountLine("Cannot bind UDP auto-discover port " + std::to_string(p) + "."), 1);

  Remote a = MakeRemote();
  a.tx.SendTo(NetLab::kHubV6, 1815, ToBytes("PING/KoTU"));
  auto pong = a.disc.Receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, ToBytes("PONG/KoTU:1804"));
  EXPECT_EQ(pong->port, 1815) << "the reply leaves from the responder's own port";

  // The remote talks to the port it was told; replies still go to its 1802.
  a.tx.SendTo(NetLab::kHubV6, 1804, Control("CONNECT/KoTU"));
  // The request left from `tx`, but the answer is awaited on `rx`.
  auto reply = a.rx.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
  EXPECT_EQ(reply->port, 1804);
}

TEST_F(PortsTest, AllTenBusyEndsEachServiceWithItsErrorLine) {
  std::vector<Udp> busy;
  // 1802 to 1811 are the server's ten ports, 1812 to 1821 those of discovery.
  for (std::uint16_t p = 1802; p <= 1821; ++p) busy.push_back(lab->HubSocket(p));
  engine = std::make_unique<kotu_native::KoTU>();
  // The line for the last port of each range shows that both searches ran to their end before the
  // engine is destroyed.
  ASSERT_TRUE(console->WaitForLine("Cannot bind UDP server port 1811."));
  ASSERT_TRUE(console->WaitForLine("Cannot bind UDP auto-discover port 1821."));
  // Destroyed before the output is read, since the expected lines include the closing "Exiting
  // master.".
  engine.reset();

  std::vector<std::string> expected_server = {"Starting server thread..."};
  for (int p = 1802; p <= 1811; ++p)
    expected_server.push_back("Cannot bind UDP server port " + std::to_string(p) + ".");
  expected_server.push_back("Exiting master.");
  EXPECT_EQ(ServerLines(console->OutLines()), expected_server) << "no receive, no exit line for the server";
  EXPECT_EQ(console->Out().find("Exiting auto-discover thread."), std::string::npos);

  // The two services fail independently, so their error lines can come in either order; sorting
  // makes the comparison stable.
  auto err = console->ErrLines();
  std::sort(err.begin(), err.end());
  EXPECT_EQ(err, (std::vector<std::string>{
                     "All UDP auto-discover ports are in use. Close other instances before.: Address already in use",
                     "All UDP ports in use. Close other instances before.: Address already in use"}));
}

}  // namespace
}  // namespace kotu::testing
