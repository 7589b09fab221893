// kotu-hub's view on a terminal, read off a tmux pane: the status bar on the
// last line with the status and the two meters, the commentary above it,
// meters that move on traffic and fall back, and a clean screen at the end.
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/apps/hub_fixture.h"
#include "tests/apps/tmux_pane.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEmptyMeters = "in [----------] out [----------]";

class TerminalPaneTest : public HubAppTest {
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

  // kotu-hub's exit status as the pane's shell recorded it, once it has.
  std::string ExitStatus() {
    std::string status = "<none>";
    pane_->WaitForExitStatus(&status);
    return status;
  }

  std::unique_ptr<TmuxPane> pane_;
};

// Quiet (--quiet) or with the commentary.
class TerminalTest : public TerminalPaneTest, public ::testing::WithParamInterface<bool> {};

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
  // The line comes through kotu-hub's writer thread, a moment after the bar.
  EXPECT_TRUE(WaitForScreen([](const std::vector<std::string>& s) {
    return CountContaining(s, "kotu-hub: remotes can reach this hub at 169.254.0.1, 2001:db8::1 or ") == 1;
  })) << Dump();
  // kotu-hub's own line is shown also when quiet; the commentary only when not.
  EXPECT_EQ(CountContaining(screen, "kotu-hub: no local MIDI ports (--midi none); running network-only"), 1);
  // The commentary comes through kotu-hub's writer thread, a moment after
  // the bar may have been drawn.
  if (!quiet) {
    EXPECT_TRUE(WaitForScreen([](const std::vector<std::string>& now) {
      return CountContaining(now, "Starting server thread...") == 1;
    })) << Dump();
  } else {
    EXPECT_EQ(CountContaining(screen, "Starting server thread..."), 0) << Dump();
  }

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

  // Ctrl-C: the Note off of the note A still holds (for B: A never hears
  // back its own), goodbyes, exit status 0, and the bar is gone.
  a.rx.Drain(100ms);
  b.rx.Drain(100ms);
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  EXPECT_EQ(HexOf(b.rx.Receive()), "80 3C 00");
  EXPECT_EQ(HexOf(b.rx.Receive()), ToHex(Control("DISCONNECT/KoTU")));
  EXPECT_EQ(HexOf(a.rx.Receive()), ToHex(Control("DISCONNECT/KoTU")));
  EXPECT_EQ(ExitStatus(), "0") << Dump();
  screen = Screen();
  EXPECT_EQ(CountContaining(screen, "in ["), 0) << Dump();
  EXPECT_EQ(CountContaining(screen, "Exiting master."), quiet ? 0 : 1) << Dump();
}

INSTANTIATE_TEST_SUITE_P(Kotu, TerminalTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Quiet" : "WithCommentary"); });

// Keys on the terminal: r shows who is connected, p sends the panic.
TEST_P(TerminalTest, KeysShowTheRemotesTableAndSendThePanic) {
  std::vector<std::string> args = {"--midi", "none"};
  if (GetParam()) args.push_back("--quiet");
  ASSERT_NO_FATAL_FAILURE(StartInPane(args));
  ASSERT_TRUE(WaitForBar(" Listening on port 1802 at 169.254.0.1, ")) << Dump();
  EXPECT_EQ(CountContaining(Screen(), "kotu-hub: keys: r shows or hides who is connected, p sends a MIDI panic"), 1)
      << Dump();

  // The table, before anyone is connected.
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "r"}).exit_code, 0);
  auto header = [](const std::string& l) {
    return l.find("NAME") != std::string::npos && l.find("ADDRESS") != std::string::npos &&
           l.find("SINCE") != std::string::npos && l.find("MESSAGES") != std::string::npos &&
           l.find("LAST HEARD") != std::string::npos && l.find("NOTES") != std::string::npos;
  };
  ASSERT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return s.size() >= 3 && header(s[s.size() - 3]) && s[s.size() - 2] == " (no remote connected)";
  })) << Dump();

  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  // A holds two notes and has sent three messages.
  for (const char* m : {"90 3C 64", "90 40 64", "B0 07 64"}) a.Send(Hex(m));
  auto row = [](const std::vector<std::string>& s, const std::string& name) -> std::string {
    for (const std::string& l : s)
      if (l.rfind(" " + name + " ", 0) == 0) return l;
    return "";
  };
  // " phone-a  2001:db8::16  20:14:03  3  now  2": the name, then the rest
  // in columns; the times are not compared.
  auto fields = [](const std::string& l) {
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string w; in >> w;) f.push_back(w);
    return f;
  };
  auto matches = [&](const std::string& l, const std::string& name, const std::string& address,
                     const std::string& messages, const std::string& notes) {
    const std::vector<std::string> f = fields(l);
    return f.size() >= 6 && f[0] == name && f[1] == address && f[2].size() == 8 && f[2][2] == ':' &&
           f[f.size() - 1] == notes && f[3] == messages;
  };
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return s.size() == 20 && header(s[16]) && matches(row(s, "phone-a"), "phone-a", "2001:db8::16", "3", "2") &&
           matches(row(s, "tablet-b"), "tablet-b", "2001:db8::17", "0", "0") && s[19].find("in [") != std::string::npos;
  })) << Dump();
  // The commentary still scrolls above the table.
  a.rx.Drain(100ms);
  b.rx.Drain(100ms);

  // p: A's notes end, then All Notes Off and the pedal on every channel.
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "p"}).exit_code, 0);
  const std::vector<std::string> panic = {PanicDatagram({"80 3C 00", "80 40 00"})};
  for (Remote* r : {&a, &b}) {
    std::vector<std::string> got;
    for (const Datagram& d : r->rx.Drain(500ms)) got.push_back(ToHex(d.data));
    EXPECT_EQ(got, panic);
  }
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return matches(row(s, "phone-a"), "phone-a", "2001:db8::16", "3", "0");
  })) << Dump();

  // A leaves: its row goes.
  a.Send(Control("DISCONNECT/KoTU"));
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return row(s, "phone-a").empty() && !row(s, "tablet-b").empty() && header(s[s.size() - 3]);
  })) << Dump();

  // r again: the table is gone, the bar stays on the last row.
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "r"}).exit_code, 0);
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return !s.empty() && row(s, "tablet-b").empty() && s.back().find("Connected to: tablet-b") != std::string::npos;
  })) << Dump();
  EXPECT_EQ(CountContaining(Screen(), "LAST HEARD"), 0) << Dump();

  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  EXPECT_EQ(HexOf(b.rx.Receive()), ToHex(Control("DISCONNECT/KoTU")));
  EXPECT_EQ(ExitStatus(), "0") << Dump();
}

// Ctrl-C while the remotes table is on the screen and being redrawn (a
// remote plays, so its row changes all the time): kotu-hub ends with status
// 0 and leaves the terminal as it found it: its settings (echo, line
// editing) as before, the whole screen scrolling again, no table and no bar.
TEST_P(TerminalTest, CtrlCWithTheRemotesTableShownLeavesTheTerminalAsItWas) {
  std::vector<std::string> args = {"--midi", "none"};
  if (GetParam()) args.push_back("--quiet");
  ASSERT_NO_FATAL_FAILURE(StartInPane(args));
  ASSERT_TRUE(WaitForBar(" Listening on port 1802 at 169.254.0.1, ")) << Dump();
  const std::string before = pane_->TerminalSettings(false);
  ASSERT_FALSE(before.empty());

  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "r"}).exit_code, 0);
  // The table's rows start with the remote's name.
  auto rows_of = [](const std::vector<std::string>& s, const std::string& name) {
    int n = 0;
    for (const std::string& l : s) n += l.rfind(" " + name + " ", 0) == 0;
    return n;
  };
  ASSERT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return CountContaining(s, "LAST HEARD") == 1 && rows_of(s, "phone-a") == 1 && rows_of(s, "tablet-b") == 1;
  })) << Dump();

  std::atomic<bool> playing{true};
  std::thread player([&] {
    for (int i = 0; playing.load() && i < 400; ++i) {
      a.Send(Hex(i % 2 ? "80 3C 00" : "90 3C 64"));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  const std::string status = ExitStatus();
  playing.store(false);
  player.join();
  EXPECT_EQ(status, "0") << Dump();
  EXPECT_EQ(pane_->TerminalSettings(true), before) << "the terminal's settings changed";
  // The scroll region covers the whole pane again (rows 0 to 19).
  EXPECT_EQ(pane_->Format("#{scroll_region_upper} #{scroll_region_lower}"), "0 19");
  const std::vector<std::string> screen = Screen();
  EXPECT_EQ(CountContaining(screen, "LAST HEARD"), 0) << Dump();
  EXPECT_EQ(rows_of(screen, "phone-a"), 0) << Dump();
  EXPECT_EQ(CountContaining(screen, "Connected to:"), 0) << Dump();
  EXPECT_EQ(CountContaining(screen, "Segmentation fault"), 0) << Dump();
  EXPECT_EQ(CountContaining(screen, "Exiting master."), GetParam() ? 0 : 1) << Dump();
}

// The remotes table names an IPv4 remote from the hosts file as it names an
// IPv6 one (the hub sees it at its IPv4-mapped address).
TEST_F(TerminalPaneTest, RemotesTableNamesIpv4RemotesToo) {
  ChildSetup setup = Names();
  setup.hosts += "169.254.0.16 laptop\n";
  const Finished f = pane_->Start({HubPath(), "--midi", "none"}, setup);
  ASSERT_EQ(f.exit_code, 0) << f.err;
  ASSERT_TRUE(WaitForBar(" Listening on port 1802 at 169.254.0.1, ")) << Dump();
  Remote a = MakeRemote(), b = MakeRemote();
  a.Send(Control("CONNECT/KoTU"), NetLab::kHubV4);
  EXPECT_EQ(HexOf(a.rx.Receive()), ToHex(Control("CONNECTED/HELOHOY")));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "r"}).exit_code, 0);
  auto row = [](const std::vector<std::string>& s, const std::string& start) {
    for (const std::string& l : s)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return row(s, " laptop    169.254.0.16 ") && row(s, " tablet-b  2001:db8::17 ");
  })) << Dump();
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  EXPECT_EQ(ExitStatus(), "0") << Dump();
}

// --ask on a terminal: remotes that want to join are rows of the remotes
// table; up and down select one (marked ">"), a admits it, and only it
// joins.
TEST_F(TerminalPaneTest, AskRowsAreSelectedWithTheArrowsAndAdmittedWithA) {
  ASSERT_NO_FATAL_FAILURE(StartInPane({"--midi", "none", "--ask"}));
  ASSERT_TRUE(WaitForBar(" Listening on port 1802 at 169.254.0.1, ")) << Dump();
  Remote a = MakeRemote(), b = MakeRemote();
  a.Send(Control("CONNECT/KoTU"));
  b.Send(Control("CONNECT/KoTU"));
  EXPECT_EQ(HexOf(a.rx.Receive(300ms)), "<nothing>");
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "r"}).exit_code, 0);
  // The row of `address`, or "" when there is none.
  auto row = [](const std::vector<std::string>& s, const std::string& address) -> std::string {
    for (const std::string& l : s)
      if (l.find("  " + address + " ") != std::string::npos && l.find("LAST HEARD") == std::string::npos) return l;
    return "";
  };
  auto selected = [&](const std::vector<std::string>& s, const std::string& address) {
    return row(s, address).rfind(">", 0) == 0;
  };
  auto state = [&](const std::vector<std::string>& s, const std::string& address, const std::string& what) {
    const std::string l = row(s, address);
    return l.size() >= what.size() && l.compare(l.size() - what.size(), what.size(), what) == 0;
  };
  ASSERT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return state(s, "2001:db8::16", "wants to join") && state(s, "2001:db8::17", "wants to join") &&
           !selected(s, "2001:db8::16") && !selected(s, "2001:db8::17");
  })) << Dump();
  // a with nothing selected does nothing.
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "a"}).exit_code, 0);
  struct Step {
    const char* key;
    const char* selected;
  } steps[] = {{"Down", "2001:db8::16"}, {"Down", "2001:db8::17"}, {"Down", "2001:db8::17"}, {"Up", "2001:db8::16"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    ASSERT_EQ(Tmux({"send-keys", "-t", "hub", step.key}).exit_code, 0);
    const std::string other = std::string(step.selected) == "2001:db8::16" ? "2001:db8::17" : "2001:db8::16";
    ASSERT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
      return selected(s, step.selected) && !selected(s, other);
    })) << Dump();
  }
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "a"}).exit_code, 0);
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return state(s, "2001:db8::16", "admitted") && state(s, "2001:db8::17", "wants to join");
  })) << Dump();
  // A's next request gets in: it joins, named now; B still waits.
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  b.Send(Control("CONNECT/KoTU"));
  EXPECT_EQ(HexOf(b.rx.Receive(500ms)), "<nothing>");
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    const std::string l = row(s, "2001:db8::16");
    return l.find("phone-a") != std::string::npos && !state(s, "2001:db8::16", "admitted") &&
           state(s, "2001:db8::17", "wants to join");
  })) << Dump();

  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  EXPECT_EQ(HexOf(a.rx.Receive()), ToHex(Control("DISCONNECT/KoTU")));
  EXPECT_EQ(HexOf(b.rx.Receive(300ms)), "<nothing>");
  EXPECT_EQ(ExitStatus(), "0") << Dump();
}

// d forgets the selected remote: it gets its goodbye, its row goes, and the
// selection moves to the row in its place.
TEST_F(TerminalPaneTest, DForgetsTheSelectedRemote) {
  ASSERT_NO_FATAL_FAILURE(StartInPane({"--midi", "none"}));
  ASSERT_TRUE(WaitForBar(" Listening on port 1802 at 169.254.0.1, ")) << Dump();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.Send(Hex("90 3C 64"));
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "r"}).exit_code, 0);
  auto starts = [](const std::vector<std::string>& s, const std::string& start) {
    for (const std::string& l : s)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return starts(s, " phone-a ") && starts(s, " tablet-b ");
  })) << Dump();
  // d with nothing selected does nothing.
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "d"}).exit_code, 0);
  EXPECT_EQ(HexOf(a.rx.Receive(300ms)), "<nothing>") << "nothing is forgotten";
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "Down"}).exit_code, 0);
  ASSERT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return starts(s, ">phone-a ") && starts(s, " tablet-b ");
  })) << Dump();
  b.rx.Drain(200ms);
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "d"}).exit_code, 0);
  EXPECT_EQ(HexOf(a.rx.Receive()), ToHex(Control("DISCONNECT/KoTU")));
  EXPECT_EQ(HexOf(b.rx.Receive()), "80 3C 00") << "A's note ends for B";
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return !starts(s, ">phone-a ") && !starts(s, " phone-a ") && starts(s, ">tablet-b ");
  })) << Dump();
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  EXPECT_EQ(HexOf(b.rx.Receive()), ToHex(Control("DISCONNECT/KoTU")));
  EXPECT_TRUE(a.rx.Drain(300ms).empty()) << "A, forgotten, gets no second goodbye";
  EXPECT_EQ(ExitStatus(), "0") << Dump();
}

// A remote whose app has gone is marked in the remotes table once the hub's
// next datagram to it finds nobody there; heard from again, it is not.
TEST_F(TerminalPaneTest, AnUnreachableRemoteIsMarkedInTheTable) {
  ASSERT_NO_FATAL_FAILURE(StartInPane({"--midi", "none"}));
  ASSERT_TRUE(WaitForBar(" Listening on port 1802 at 169.254.0.1, ")) << Dump();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "r"}).exit_code, 0);
  auto row = [](const std::vector<std::string>& s, const std::string& name) -> std::string {
    for (const std::string& l : s)
      if (l.rfind(" " + name + " ", 0) == 0) return l;
    return "";
  };
  auto marked = [&](const std::vector<std::string>& s, const std::string& name) {
    const std::string l = row(s, name);
    return l.size() > 12 && l.compare(l.size() - 12, 12, " unreachable") == 0;
  };
  ASSERT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return !row(s, "phone-a").empty() && !row(s, "tablet-b").empty() && !marked(s, "phone-a");
  })) << Dump();
  a.rx = Udp();
  b.Send(Hex("90 3C 64"));  // relayed to A, where nobody receives
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return marked(s, "phone-a") && !marked(s, "tablet-b") && CountContaining(s, "STATE") == 1;
  })) << Dump();
  a.Send(Hex("80 3C 00"));
  EXPECT_TRUE(WaitForScreen([&](const std::vector<std::string>& s) {
    return !row(s, "phone-a").empty() && !marked(s, "phone-a") && CountContaining(s, "STATE") == 0;
  })) << Dump();
  ASSERT_EQ(Tmux({"send-keys", "-t", "hub", "C-c"}).exit_code, 0);
  EXPECT_EQ(ExitStatus(), "0") << Dump();
}

}  // namespace
}  // namespace kotu::testing
