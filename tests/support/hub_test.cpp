/*
 * Builds a test's surroundings in order and takes them down in reverse. The lab has to exist
 * first, because it moves the test's thread into a fresh network namespace, and an engine or
 * component started later binds its fixed ports there. Both are taken as ready once the console
 * shows their two bind messages.
 */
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

Remote NewRemote(NetLab& lab, std::uint16_t tx_port) {
  const NetLab::Host& host = lab.AddHost();
  Remote r;
  // Assigns the base part alone; `host` is set separately.
  static_cast<FakeRemote<Udp>&>(r) = FakeRemote<Udp>::Make(
      host.v6, NetLab::kHubV6, 1802, [&](std::uint16_t port) { return lab.Socket(host, port); }, tx_port, true);
  r.host = &host;
  return r;
}

Remote HubTest::MakeRemote(std::uint16_t tx_port) { return NewRemote(*lab, tx_port); }

void HubTest::Connect(Remote& remote, const std::string& hub) { ExpectJoined(remote, hub); }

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
  // A component the test has already made is kept and only initialized.
  if (!component) component = std::make_unique<KoTUCLI::KoTU>();
  component->InitializeInstance();
  WaitForBound();
}

}  // namespace kotu::testing
