// The fixture of the networked tests: a NetLab, the captured console, remotes
// on their own hosts, and the engine or component under test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/kotu_native.h"
#include "host/kotu_cli.h"
#include "tests/support/console.h"
#include "tests/support/fake_remote.h"
#include "tests/support/must_run.h"
#include "tests/support/netlab.h"

namespace kotu::testing {

// A fake remote on a host of its own (fake_remote.h): `rx` receives at 1802
// (where the hub sends), `disc` at 1812 (discovery replies), `tx` sends from
// `tx_port`; it reaches the hub at 2001:db8::1 unless told otherwise.
struct Remote : FakeRemote<Udp> {
  const NetLab::Host* host = nullptr;
};

// A remote on a new host of `lab`, sending from `tx_port` (0: any).
Remote NewRemote(NetLab& lab, std::uint16_t tx_port = 0);

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A remote on a new host, sending from `tx_port` (0: any).
  Remote MakeRemote(std::uint16_t tx_port = 0);
  // Sends "CONNECT/KoTU" and expects "CONNECTED/HELOHOY" at rx from port 1802.
  void Connect(Remote& remote, const std::string& hub = NetLab::kHubV6);

  // Starts a bare engine and waits until both services are bound at their
  // first ports.
  void StartEngine();
  // Starts the component's engine the same way.
  void StartComponent();
  // Waits until both services have been bound `times` times in this test.
  void WaitForBound(std::uint16_t server_port = 1802, std::uint16_t discovery_port = 1812, int times = 1);

  std::unique_ptr<NetLab> lab;
  std::unique_ptr<Console> console;
  std::unique_ptr<kotu_native::KoTU> engine;
  std::unique_ptr<KoTUCLI::KoTU> component;
};

// Skips the test when network namespaces can't be had (fails it where
// skipping is forbidden: must_run.h).
#define KOTU_REQUIRE_NETLAB()                                       \
  do {                                                              \
    const std::string why = ::kotu::testing::NetLab::Unavailable(); \
    if (!why.empty()) KOTU_SKIP_OR_FAIL(why);                       \
  } while (0)

}  // namespace kotu::testing
