// The status line the host is given, with the host name and the names of
// the remotes under the test's control: its own UTS namespace for the host
// name and its own mount namespace with a hosts file and "hosts: files".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/hub_test.h"
#include "tests/support/names.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;

class StatusTest : public HubTest {
 protected:
  // Call before anything in this process has looked a name up.
  void Names(const std::string& host_name, const std::string& hosts) {
    ASSERT_NO_FATAL_FAILURE(NamesFromFiles(hosts, host_name));
  }
  void StartWithStatus(std::uint16_t server_port = 1802) {
    component = std::make_unique<KoTUCLI::KoTU>();
    component->SetStatusMessageCallback = [this](const std::string& text) {
      std::lock_guard<std::mutex> hold(mutex);
      lines.push_back(text);
    };
    component->InitializeInstance();
    WaitForBound(server_port, 1812);
  }
  // Waits for the n-th status line and returns it.
  std::string Line(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        if (lines.size() >= n) return lines[n - 1];
      }
      std::this_thread::sleep_for(10ms);
    }
    return "<no status line " + std::to_string(n) + ">";
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return lines.size();
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(StatusTest, ListeningThenConnectedThenListeningAgain) {
  ASSERT_NO_FATAL_FAILURE(Names("studio-pc", "2001:db8::1 studio-pc.local studio-pc\n2001:db8::16 phone-a\n"));
  StartWithStatus();
  EXPECT_EQ(Line(1), "Listening on: studio-pc.local:1802");

  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  EXPECT_EQ(Line(2), "Connected to: phone-a");
  ASSERT_NO_FATAL_FAILURE(Connect(b, NetLab::kHubV4));
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  // Key order: the IPv4-mapped remote's first half is 0; then ::16, ::18.
  EXPECT_EQ(Line(4), "Connected to: 169.254.0.17, phone-a, 2001:db8::18");

  a.Send(Control("CONNECT/KoTU"));  // a reconnect does not refresh the line
  ASSERT_TRUE(a.rx.Receive());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count(), 4u);

  for (Remote* r : {&a, &c}) r->Send(Control("DISCONNECT/KoTU"));
  b.Send(Control("DISCONNECT/KoTU"), NetLab::kHubV4);
  EXPECT_EQ(Line(5), "Connected to: 169.254.0.17, 2001:db8::18");
  EXPECT_EQ(Line(6), "Connected to: 169.254.0.17");
  EXPECT_EQ(Line(7), "Listening on: studio-pc.local:1802");
  EXPECT_EQ(console->Err(), "");
}

TEST_F(StatusTest, HostNameWithoutAnEntryIsShownAsItIsWithItsBytesUnchanged) {
  ASSERT_NO_FATAL_FAILURE(Names("caf\xe9-pc", "127.0.0.1 localhost\n"));
  StartWithStatus();
  EXPECT_EQ(Line(1), "Listening on: caf\xe9-pc:1802");
}

TEST_F(StatusTest, ListeningLineNamesThePortTheServerBound) {
  ASSERT_NO_FATAL_FAILURE(Names("studio-pc", "2001:db8::1 studio-pc.local studio-pc\n"));
  std::vector<Udp> busy;
  for (std::uint16_t p = 1802; p <= 1810; ++p) busy.push_back(lab->HubSocket(p));
  ASSERT_NO_FATAL_FAILURE(StartWithStatus(1811));
  EXPECT_EQ(Line(1), "Listening on: studio-pc.local:1811");
}

TEST_F(StatusTest, NoBoundServerMeansNoStatusLine) {
  ASSERT_NO_FATAL_FAILURE(Names("studio-pc", ""));
  std::vector<Udp> busy;
  for (std::uint16_t p = 1802; p <= 1811; ++p) busy.push_back(lab->HubSocket(p));
  component = std::make_unique<KoTUCLI::KoTU>();
  component->SetStatusMessageCallback = [this](const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    lines.push_back(text);
  };
  component->InitializeInstance();
  ASSERT_TRUE(console->WaitForLine("Cannot bind UDP server port 1811."));
  component->Dispose();
  EXPECT_EQ(Count(), 0u);
}

}  // namespace
}  // namespace kotu::testing
