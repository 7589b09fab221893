// kotu-hub whose engine cannot have a server (every server port taken, or no
// socket at all) says so and exits with status 1 instead of running deaf;
// on a system without IPv6 it runs on IPv4.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/apps/hub_fixture.h"
#include "tests/support/refused_sockets.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;

class HubNoServerTest : public HubAppTest {};

constexpr const char* kNoServerLine = "kotu-hub: the hub has no server, so no remote can reach it; stopping";

// Runs kotu-hub on a thread of its own whose socket families `refused` are
// refused (the child inherits the filter), until it ends by itself or
// `timeout` passes; returns its wait status, or nothing.
struct Outcome {
  std::optional<int> status;
  std::string transcript, err;
  std::string why_not;  // the filter could not be had
};
Outcome RunHubWithout(std::initializer_list<int> refused, std::chrono::seconds timeout, ChildSetup setup) {
  Outcome outcome;
  std::thread runner([&] {
    if (refused.size() != 0 && !RefuseSocketsOnThisThread(refused, outcome.why_not)) return;
    Child hub({HubPath(), "--midi", "none"}, setup);
    outcome.status = hub.Wait(timeout);
    hub.WaitForEnd(5s);
    outcome.transcript = hub.Transcript();
    outcome.err = hub.Err();
  });
  runner.join();
  return outcome;
}

TEST_F(HubNoServerTest, EveryServerPortTakenEndsTheHubWithStatus1) {
  std::vector<Udp> held;
  for (std::uint16_t port = 1802; port <= 1811; ++port) held.push_back(lab->HubSocket(port));
  const Outcome o = RunHubWithout({}, 30s, Names());
  ASSERT_TRUE(o.status) << "kotu-hub kept running without a server\n" << o.transcript;
  ASSERT_TRUE(WIFEXITED(*o.status)) << o.transcript;
  EXPECT_EQ(WEXITSTATUS(*o.status), 1) << o.transcript;
  EXPECT_NE(o.err.find("All UDP ports in use. Close other instances before.: Address already in use\n"),
            std::string::npos)
      << o.transcript;
  EXPECT_NE(o.err.find(std::string(kNoServerLine) + "\n"), std::string::npos) << o.transcript;
}

TEST_F(HubNoServerTest, NoSocketOfAnyFamilyEndsTheHubWithStatus1) {
  const Outcome o = RunHubWithout({AF_INET6, AF_INET}, 30s, Names());
  if (!o.why_not.empty()) KOTU_SKIP_OR_FAIL(o.why_not);
  ASSERT_TRUE(o.status) << "kotu-hub kept running without a server\n" << o.transcript;
  ASSERT_TRUE(WIFEXITED(*o.status)) << o.transcript;
  EXPECT_EQ(WEXITSTATUS(*o.status), 1) << o.transcript;
  EXPECT_NE(o.err.find(std::string(kNoServerLine) + "\n"), std::string::npos) << o.transcript;
}

TEST_F(HubNoServerTest, WithoutIPv6TheHubListensOnIPv4) {
  // Long enough to see it listen; it is still running when the wait ends.
  const Outcome o = RunHubWithout({AF_INET6}, 8s, Names());
  if (!o.why_not.empty()) KOTU_SKIP_OR_FAIL(o.why_not);
  EXPECT_FALSE(o.status) << "kotu-hub ended\n" << o.transcript;
  EXPECT_NE(o.transcript.find("No IPv6 on this system: the server and discovery use IPv4 only."), std::string::npos)
      << o.transcript;
  EXPECT_NE(o.err.find("status: Listening on: studio.local:1802"), std::string::npos) << o.transcript;
  EXPECT_EQ(o.err.find(kNoServerLine), std::string::npos) << o.transcript;
}

}  // namespace
}  // namespace kotu::testing
