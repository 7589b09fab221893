// kotu-hub's view on a terminal, read off a tmux pane: the status bar on the
// last line with the status and the two meters, the commentary above it,
// meters that move on traffic and fall back, and a clean screen at the end.
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/apps/hub_fixture.h"
#include "tests/apps/tmux_pane.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEmptyMeters = "in [----------] out [----------]";

class TerminalTest : public HubAppTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    HubAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KOTU_REQUIRE_TOOL(TmuxPane::Available(), "tmux is not installed");
    pane_ = std::make_unique<TmuxPane>();
  }
  void TearDown() override { pane_.reset(); }

  // kotu-hub in a 100 x 20 pane, with the hub's names.
  void StartInPane(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {HubPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const Finished f = pane_->Start(argv, Names());
    ASSERT_EQ(f.exit_code, 0) << f.err;
  }
  Finished Tmux(const std::vector<std::string>& args) { return pane_->Tmux(args); }
  std::vector<std::string> Screen() { return pane_->Screen(); }
  bool WaitForScreen(const std::function<bool(const std::vector<std::string>&)>& done,
                     std::chrono::milliseconds timeout = 10s) {
    return pane_->WaitForScreen(done, timeout);
  }
  bool WaitForBar(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return pane_->WaitForBar(text, timeout);
  }
  std::string Dump() { return pane_->Dump(); }

  std::unique_ptr<TmuxPane> pane_;
};

TEST_P(TerminalTest, BarShowsStatusAndMetersAboveWhichTheCommentaryScrolls) {
  const bool quiet = GetParam();
  std::vector<std::string> args = {"--midi", "none", "--stdin"};
  if (quiet) args.push_back("--quiet");
  ASSERT_NO_FATAL_FAILURE(StartInPane(args));

  // Where remotes can reach the hub, on the last line: at 100 columns the
  // addresses leave no room for the meters (nothing moves them yet anyway).
  ASSERT_TRUE(
      WaitForBar(" Listening on port 1802 at 169.254.0.1, 2001:db8::1, fe80::1%br0, studio.local             no MIDI"))
      << Dump();
  std::vector<std::string> screen = Screen();
  EXPECT_EQ(screen.size(), 20u) << "the bar is on the pane's last row\n" << Dump();
  EXPECT_EQ(CountContaining(screen, "in ["), 0) << Dump();
  EXPECT_EQ(CountContaining(screen, "kotu-hub: remotes can reach this hub at 169.254.0.1, 2001:db8::1 or "), 1)
      << Dump();
  // kotu-hub's own line is shown also when quiet; the commentary only when not.
  EXPECT_EQ(CountContaining(screen, "kotu-hub: no local MIDI ports (--midi none); running network-only"), 1);
  EXPECT_EQ(CountContaining(screen, "Starting server thread..."), quiet ? 0 : 1) << Dump();

  // Who is connected.
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  // Who, the MIDI system and the meters; no room left for the addresses.
  ASSERT_TRUE(
      WaitForBar(" Connected to: phone-a, tablet-b                         no MIDI  " + std::string(kEmptyMeters)))
      << Dump();

  // Traffic in moves the in meter.
  std::atomic<bool> sending{true};
  std::thread traffic([&] {
    for (int i = 0; i < 20 && sending.load(); ++i) {
      a.Send(Hex("90 3C 64"));
      std::this_thread::sleep_for(50ms);
    }
  });
  const bool in_moved = WaitForBar("in [#", 5s);
  sending.store(false);
  traffic.join();
  EXPECT_TRUE(in_moved) << Dump();
  // ... and falls back to empty.
  EXPECT_TRUE(WaitForBar(kEmptyMeters, 5s)) << Dump();

  // A line typed into the hub goes out to the remotes and moves the out meter.
  b.rx.Drain(200ms);
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "B0 07 64", "Enter"}).exit_code, 0);
  EXPECT_TRUE(WaitForBar("out [#", 5s)) << Dump();
  EXPECT_EQ(HexOf(a.rx.Receive()), "B0 07 64");
  EXPECT_EQ(HexOf(b.rx.Receive()), "B0 07 64");
  EXPECT_TRUE(WaitForBar(kEmptyMeters, 5s)) << Dump();

  // The commentary arrived whole, line by line, above the bar.
  screen = Screen();
  EXPECT_EQ(CountContaining(screen, "in ["), 1) << Dump();
  if (!quiet) {
    EXPECT_THAT(screen, ::testing::Contains("Note on (channel: 1, note: 60, velocity: 100)")) << Dump();
    EXPECT_THAT(screen, ::testing::Contains("CC: 7 = 100")) << Dump();
  } else {
    EXPECT_EQ(CountContaining(screen, "Received "), 0) << Dump();
  }

  // A smaller terminal: the bar moves to its new last row.
  ASSERT_EQ(Tmux({"resize-window", "-t", "hub", "-x", "80", "-y", "12"}).exit_code, 0);
  EXPECT_TRUE(WaitForScreen([](const std::vector<std::string>& s) {
    return s.size() == 12 && s.back().find("Connected to: phone-a, tablet-b") != std::string::npos &&
           CountContaining(s, "in [") == 1;
  })) << Dump();

  // At 60 columns the connection state stays whole; the meters give way.
  ASSERT_EQ(Tmux({"resize-window", "-t", "hub", "-x", "60", "-y", "12"}).exit_code, 0);
  EXPECT_TRUE(WaitForScreen([](const std::vector<std::string>& s) {
    return !s.empty() && s.back() == " Connected to: phone-a, tablet-b                   no MIDI";
  })) << Dump();

  // Ctrl-C: goodbyes, exit status 0, and the bar is gone.
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  EXPECT_EQ(HexOf(a.rx.Receive()), ToHex(Control("DISCONNECT/KoTU")));
  std::string status;
  ASSERT_TRUE(pane_->WaitForExitStatus(&status)) << Dump();
  EXPECT_EQ(status, "0");
  screen = Screen();
  EXPECT_EQ(CountContaining(screen, "in ["), 0) << Dump();
  EXPECT_EQ(CountContaining(screen, "Exiting master."), quiet ? 0 : 1) << Dump();
}

INSTANTIATE_TEST_SUITE_P(Kotu, TerminalTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Quiet" : "WithCommentary"); });

}  // namespace
}  // namespace kotu::testing
