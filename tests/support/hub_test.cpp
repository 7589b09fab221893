#include "tests/support/hub_test.h"

namespace kotu::testing {

void HubTest::SetUp() {
  KOTU_REQUIRE_NETLAB();
  lab = std::make_unique<NetLab>();
  console = std::make_unique<Console>();
}

void HubTest::TearDown() {
  component.reset();
  engine.reset();
  console.reset();
  lab.reset();
}

Remote HubTest::MakeRemote(std::uint16_t tx_port) {
  Remote r;
  r.host = &lab->AddHost();
  r.rx = lab->Socket(*r.host, 1802);
  r.disc = lab->Socket(*r.host, 1812);
  r.tx = lab->Socket(*r.host, tx_port);
  r.tx_port = r.tx.LocalPort();
  return r;
}

void HubTest::Connect(Remote& remote, const std::string& hub) {
  remote.Send(Control("CONNECT/KoTU"), hub);
  auto reply = remote.rx.Receive();
  ASSERT_TRUE(reply) << "no reply to CONNECT/KoTU from " << remote.host->v6;
  EXPECT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
  EXPECT_EQ(reply->port, 1802);
}

void HubTest::WaitForBound(std::uint16_t server_port, std::uint16_t discovery_port, int times) {
  ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port " + std::to_string(server_port) + ".", times));
  ASSERT_TRUE(
      console->WaitForLine("Successfully bound UDP auto-discover port " + std::to_string(discovery_port) + ".", times));
}

void HubTest::StartEngine() {
  engine = std::make_unique<kotu_native::KoTU>();
  WaitForBound();
}

void HubTest::StartComponent() {
  if (!component) component = std::make_unique<KoTUCLI::KoTU>();
  component->InitializeInstance();
  WaitForBound();
}

}  // namespace kotu::testing
