// The library's remote endpoint and the engine on one host's loopback
// addresses, alike for the Linux and the Windows build: the endpoint at
// 127.0.0.2 holds port 1802 there, so the engine's server binds 1803; a
// socket at 127.0.0.3:1812 keeps its responder off 1812, so it binds 1813
// and the endpoint's probe from 127.0.0.2:1812 finds it.
#include "remote/remote_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/kotu_native.h"
#include "tests/loopback/support/console.h"
#include "tests/loopback/support/loopback.h"
#include "tests/loopback/support/network.h"
#include "tests/support/must_run.h"

namespace kotu::loopback {
namespace {

using namespace std::chrono_literals;
using KoTUCLI::RemoteEndpoint;
using KoTUCLI::RemoteState;

class LoopbackRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network.Unavailable().empty()) KOTU_SKIP_OR_FAIL(network.Unavailable());
    console = std::make_unique<Console>();
    endpoint.SetMidiCallback([this](const std::uint8_t* data, std::size_t n) {
      std::lock_guard<std::mutex> hold(mutex);
      midi.emplace_back(data, data + n);
    });
  }
  void TearDown() override {
    engine.reset();
    console.reset();
  }
  void StartEngine(int times = 1) {
    engine = std::make_unique<kotu_native::KoTU>();
    ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port 1803.", times));
    ASSERT_TRUE(console->WaitForLine("Successfully bound UDP auto-discover port 1813.", times));
  }
  // Waits for the MIDI callback's n-th datagram.
  std::optional<Bytes> Midi(std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (midi.size() >= n) return midi[n - 1];
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  TestNetwork network;  // first made, last gone
  SocketLibraryUser sockets;
  std::unique_ptr<Console> console;
  std::mutex mutex;
  std::vector<Bytes> midi;  // guarded by mutex
  RemoteEndpoint endpoint;  // made after its callback's data, gone before the engine
  std::unique_ptr<kotu_native::KoTU> engine;
};

TEST_F(LoopbackRemote, FindsTheHubPlaysBothWaysRejoinsItAfterARestartAndLeaves) {
  ASSERT_EQ(endpoint.Open("127.0.0.2"), "");
  Udp responder_off_1812 = Udp::Bound("127.0.0.3", 1812);
  ASSERT_NO_FATAL_FAILURE(StartEngine());

  const auto found = KoTUCLI::DiscoverHubs({500ms, false, "127.0.0.2"});
  EXPECT_EQ(found.error, "");
  ASSERT_EQ(found.hubs.size(), 1u);
  EXPECT_EQ(KoTUCLI::HubAddressText(found.hubs[0]), "127.0.0.1:1803");

  ASSERT_TRUE(endpoint.Connect(found.hubs[0], true));
  ASSERT_TRUE(endpoint.WaitFor(RemoteState::Connected, 10s));
  EXPECT_TRUE(console->WaitForLine("New remote: ::ffff:127.0.0.2/1802 !"));

  Udp other_rx = Udp::Bound("127.0.0.4", 1802);
  Udp other_tx = Udp::Bound("127.0.0.4", 0);
  other_tx.SendTo("127.0.0.1", 1803, Control("CONNECT/KoTU"));
  ASSERT_TRUE(other_rx.Receive());
  other_tx.SendTo("127.0.0.1", 1803, Hex("90 3C 64"));
  EXPECT_EQ(Midi(1), Hex("90 3C 64"));
  const Bytes off = Hex("80 3C 00");
  ASSERT_TRUE(endpoint.Send(off.data(), off.size()));
  auto relayed = other_rx.Receive();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->data, off);
  EXPECT_EQ(relayed->port, 1803);

  engine.reset();
  ASSERT_TRUE(endpoint.WaitFor(RemoteState::Reconnecting, 10s));
  ASSERT_NO_FATAL_FAILURE(StartEngine(2));
  ASSERT_TRUE(endpoint.WaitFor(RemoteState::Connected, 15s));
  EXPECT_TRUE(console->WaitForLine("New remote: ::ffff:127.0.0.2/1802 !", 2));

  endpoint.Leave();
  EXPECT_TRUE(console->WaitForLine("::ffff:127.0.0.2/1802 disconnecting."));
}

TEST_F(LoopbackRemote, ATakenPort1802IsSaidClearly) {
  Udp holder = Udp::Bound("127.0.0.2", 1802);
  const std::string error = endpoint.Open("127.0.0.2");
  EXPECT_NE(error.find("UDP port 1802 of 127.0.0.2 is taken."), std::string::npos) << error;
  EXPECT_FALSE(endpoint.Connect({"127.0.0.1", 1802}));
}

}  // namespace
}  // namespace kotu::loopback
