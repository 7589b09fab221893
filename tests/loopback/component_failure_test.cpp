// The C++ component's failures that only a C++ host can meet, against
// libkotu.so with the program's operator new failing on demand
// (failing_new.h): the component destroyed from inside its own callback
// while memory runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/kotu_cli.h"
#include "tests/loopback/failing_new.h"
#include "tests/loopback/support/console.h"
#include "tests/loopback/support/loopback.h"
#include "tests/loopback/support/network.h"
#include "tests/support/must_run.h"

namespace kotu::loopback {
namespace {

using namespace std::chrono_literals;
using kotu::testing::Allocations;
using kotu::testing::FailAllocationOnThisThread;
using kotu::testing::StopFailingAllocations;

// How often `text` occurs in `out`.
int Occurrences(const std::string& out, const std::string& text) {
  int n = 0;
  for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

// Each allocation of the destructor, called from inside the MIDI callback,
// failing in turn: the destructor never throws (which would end the
// program), the engine says goodbye to its remote and ends ("Exiting
// master."), and the next component's engine binds the same ports.
TEST(ComponentFailures, DestroyedFromInsideItsCallbackWhileMemoryRunsOut) {
  TestNetwork network;
  if (!network.Unavailable().empty()) KOTU_SKIP_OR_FAIL(network.Unavailable());
  Console console;
  const Udp rx = Udp::Bound("127.0.0.2", 1802), tx = Udp::Bound("127.0.0.2", 0);
  long failures = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 2000);
    auto* hub = new KoTUCLI::KoTU();
    std::atomic<bool> listening{false}, done{false};
    Allocations asked;
    hub->SetStatusMessageCallback = [&listening](const std::string& text) {
      if (text.rfind("Listening on: ", 0) == 0) listening = true;
    };
    // Set before the engine starts, which orders it before the destruction
    // on the server thread (as the datagram that triggers it cannot).
    hub->SendMidiMessageCallback = [&, n, hub](int, int, int) {
      if (done) return;
      FailAllocationOnThisThread(n);
      delete hub;
      asked = StopFailingAllocations();
      done = true;
    };
    hub->InitializeInstance();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!listening && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(listening) << "allocation " << n;
    tx.SendTo("127.0.0.1", 1803, Control("CONNECT/KoTU"));
    auto reply = rx.Receive();
    ASSERT_TRUE(reply && reply->data == Control("CONNECTED/HELOHOY")) << "allocation " << n;

    tx.SendTo("127.0.0.1", 1803, Hex("90 3C 64"));
    auto goodbye = rx.Receive();
    ASSERT_TRUE(goodbye && goodbye->data == Control("DISCONNECT/KoTU")) << "allocation " << n << ": no goodbye";
    while (!done && std::chrono::steady_clock::now() < deadline + 10s) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done);
    const auto ended = std::chrono::steady_clock::now() + 10s;
    while (Occurrences(console.Out(), "Exiting master.") < static_cast<int>(n) &&
           std::chrono::steady_clock::now() < ended)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Occurrences(console.Out(), "Exiting master."), n) << "allocation " << n << ": the engine did not end";
    if (!asked.failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 0) << "the destructor allocates nothing to fail";
}

}  // namespace
}  // namespace kotu::loopback
