/*
 * Runs the real hub program inside a network lab and gives the end-to-end tests their shared
 * steps. A test's SetUp builds the lab, StartHub launches the child and blocks on its printed
 * lines, Connect joins remotes, and StopCleanly signals the hub and checks its exit. JoinPlayLeave
 * adds a background remote whose thread alone touches the socket and the count until Stop joins
 * it.
 */
#include "tests/apps/hub_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>

namespace kotu::testing {

using namespace std::chrono_literals;

std::string HubPath() { return KOTU_HUB_PATH; }

std::string HexOf(const std::optional<Datagram>& d) { return d ? ToHex(d->data) : "<nothing>"; }

// Channel 10, for example, gives "BA 7B 00" and then "BA 40 00". PanicDatagram joins the list as
// it stands, so the order here is the byte order it expects.
std::vector<std::string> PanicMessages(std::vector<std::string> note_offs) {
  for (int ch = 0; ch < 16; ++ch) {
    char cc[16];
    std::snprintf(cc, sizeof cc, "B%X 7B 00", ch);
    note_offs.push_back(cc);
    std::snprintf(cc, sizeof cc, "B%X 40 00", ch);
    note_offs.push_back(cc);
  }
  return note_offs;
}

std::string PanicDatagram(std::vector<std::string> note_offs) {
  std::string hex;
  for (const std::string& m : PanicMessages(std::move(note_offs))) hex += (hex.empty() ? "" : " ") + m;
  return hex;
}

JoinPlayLeave::JoinPlayLeave(Remote remote) : remote_(std::move(remote)) {
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      remote_.Send(Control("CONNECT/KoTU"));
      // Before the hub is there nothing answers.
      const auto reply = remote_.rx.Receive(20ms);
      // A silent 20 ms is merely not counted; the note and the leave go out regardless.
      if (reply && reply->data == Control("CONNECTED/HELOHOY")) ++admitted_;
      remote_.Send(Hex("90 3C 64"));
      remote_.Send(Control("DISCONNECT/KoTU"));
    }
  });
}

int JoinPlayLeave::Stop() {
  // The destructor calls Stop again after an explicit call. By then the thread is no longer
  // joinable, so only the count is returned.
  if (thread_.joinable()) {
    stopping_.store(true);
    thread_.join();
  }
  return admitted_;
}

void HubAppTest::SetUp() {
  KOTU_REQUIRE_NETLAB();
  lab = std::make_unique<NetLab>();
}

ChildSetup HubAppTest::Names() {
  ChildSetup setup;
  setup.host_name = "studio";
  setup.hosts =
      "2001:db8::1 studio.local studio\n"
      "2001:db8::16 phone-a\n"
      "2001:db8::17 tablet-b\n"
      "2001:db8::18 pad-c\n";
  setup.env = {"LC_ALL=C.UTF-8"};
  return setup;
}

std::unique_ptr<Child> HubAppTest::StartHub(const std::vector<std::string>& args, ChildSetup setup) {
  std::vector<std::string> argv = {HubPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto hub = std::make_unique<Child>(argv, setup);
  const bool listening = hub->WaitForErrLine("status: Listening on: ", 10s, true);
  const bool discovering = hub->WaitForOutLine("Successfully bound UDP auto-discover port 1812.", 10s);
  // Printed once the machine's addresses have been read: hosts added after
  // this are not in it.
  const bool addresses = hub->WaitForErrLine("kotu-hub: remotes can reach this hub ", 10s, true);
  // ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
  // and the child is still returned.
  EXPECT_TRUE(listening && discovering && addresses) << hub->Transcript();
  return hub;
}

Remote HubAppTest::MakeRemote() { return NewRemote(*lab); }

void HubAppTest::Connect(Remote& remote) { ExpectJoined(remote, std::chrono::seconds(5)); }

void HubAppTest::StopCleanly(Child& hub, int signal_number) {
  hub.Signal(signal_number);
  const auto status = hub.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "kotu-hub did not stop\n" << hub.Transcript();
  // WEXITSTATUS means something only after a normal exit, hence the fatal check first.
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << hub.Transcript();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << hub.Transcript();
}

}  // namespace kotu::testing
