// The status line the host is given, with the host name and the names of
// the remotes under the test's control: its own UTS namespace for the host
// name and its own mount namespace with a hosts file and "hosts: files".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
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

TEST_F(StatusTest, AnIPv4RemoteIsNamedAsTheIPv4AddressItIs) {
  ASSERT_NO_FATAL_FAILURE(Names("studio-pc", "2001:db8::1 studio-pc\n169.254.0.16 laptop\n"));
  StartWithStatus();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a, NetLab::kHubV4));
  EXPECT_EQ(Line(2), "Connected to: laptop");
}

// A name server that never answers (a socket at its address that reads
// nothing, so no "port unreachable" either): each lookup of a name that is
// not in the hosts file waits out its timeout. The relay between A and B
// goes on at its pace while C joins and the names are looked up; the status
// line comes once they are known, in the usual form: names where the hosts
// file has them, address text where nobody answered.
TEST_F(StatusTest, ANameServerThatNeverAnswersDoesNotStopTheRelay) {
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  Remote dns = MakeRemote();
  Udp deaf = lab->Socket(*dns.host, 53, "::");  // never read
  ASSERT_NO_FATAL_FAILURE(
      NamesFromFilesThenDns("2001:db8::1 studio-pc\n2001:db8::17 tablet-b\n", dns.host->v4, 3, "studio-pc"));
  StartWithStatus();
  EXPECT_EQ(Line(1), "Listening on: studio-pc:1802");
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));

  // A plays a note every 10 ms for 3 s; C joins after the first second.
  constexpr int kNotes = 300;
  std::vector<std::chrono::steady_clock::time_point> heard;
  std::thread listener([&] {
    for (int i = 0; i < kNotes; ++i) {
      auto d = b.rx.Receive(10s);
      if (!d) return;
      if (ToHex(d->data) == "90 3C 64") heard.push_back(std::chrono::steady_clock::now());
    }
  });
  for (int i = 0; i < kNotes; ++i) {
    if (i == 100) c.Send(Control("CONNECT/KoTU"));
    a.Send(Hex("90 3C 64"));
    std::this_thread::sleep_for(10ms);
  }
  listener.join();
  ASSERT_TRUE(c.rx.Receive()) << "C was not answered";
  ASSERT_EQ(heard.size(), static_cast<std::size_t>(kNotes)) << "notes were lost";
  std::chrono::steady_clock::duration longest{};
  for (std::size_t i = 1; i < heard.size(); ++i) longest = std::max(longest, heard[i] - heard[i - 1]);
  EXPECT_LT(longest, 1500ms) << "the relay stopped while the names were looked up";

  // The lines once the names are known: a (no answer, its address), then
  // a and b, then all three.
  const std::string a_text = "2001:db8::" + std::to_string(a.host->number);
  const std::string c_text = "2001:db8::" + std::to_string(c.host->number);
  EXPECT_EQ(Line(2), "Connected to: " + a_text);
  EXPECT_EQ(Line(3), "Connected to: " + a_text + ", tablet-b");
  EXPECT_EQ(Line(4), "Connected to: " + a_text + ", tablet-b, " + c_text);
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
