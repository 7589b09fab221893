// What kotu-hub's two local MIDI ports do, whichever system they are on
// (tests/apps/midi_ports_test.cpp on JACK, tests/apps/alsa_ports_test.cpp
// on the ALSA sequencer): the fixture, with kotu_midi_probe to list ports,
// listen and play. Every run of the probe has a timeout.
#pragma once

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/apps/hub_fixture.h"

namespace kotu::testing {

// What the two ports do, whichever system they are on: `source` and `sink`
// are the probe's patterns for the hub's output and input ports.
class LocalMidiTest : public HubAppTest {
 protected:
  virtual ChildSetup ProbeSetup() const = 0;
  virtual std::vector<std::string> ProbeFlags() const { return {}; }

  std::vector<std::string> ProbeArgv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {KOTU_MIDI_PROBE_PATH};
    for (const std::string& f : ProbeFlags()) argv.push_back(f);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Finished Probe(const std::vector<std::string>& args) const {
    return RunToEnd(ProbeArgv(args), std::chrono::seconds(10), ProbeSetup());
  }

  void RoundTrip(Child& hub, const std::string& source, const std::string& sink) {
    Child listener(ProbeArgv({"listen", source}), ProbeSetup());
    ASSERT_TRUE(listener.WaitForOutLine("listening to " + source, std::chrono::seconds(10), true))
        << listener.Transcript();

    Remote a = MakeRemote(), b = MakeRemote();
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    ASSERT_NO_FATAL_FAILURE(Connect(b));

    // What a remote plays, as the output port puts it out: every message,
    // a program change as 2 bytes, aftertouch too; and relayed all the same.
    const std::vector<std::pair<std::string, std::string>> played = {
        {"90 3C 64", "90 3C 64"}, {"C2 05", "C2 05"},       {"E1 00 40", "E1 00 40"},
        {"A0 3C 10", "A0 3C 10"}, {"B0 07 7F", "B0 07 7F"}, {"80 3C 00", "80 3C 00"},
    };
    std::vector<std::string> expected;
    for (const auto& [sent, out] : played) {
      a.Send(Hex(sent));
      EXPECT_EQ(HexOf(b.rx.Receive()), sent);  // relayed all the same
      if (!out.empty()) expected.push_back(out);
    }
    EXPECT_TRUE(listener.WaitFor(
        [&](const std::string& out, const std::string&) {
          std::vector<std::string> lines = Lines(out);
          if (!lines.empty()) lines.erase(lines.begin());  // "listening to ..."
          return lines == expected;
        },
        std::chrono::seconds(5)))
        << listener.Transcript();

    // Played into the input port: every message reaches every remote, byte
    // for byte, each as one datagram: Note on and Control Change with their
    // own lines, the rest (pitch bend, program change, channel pressure,
    // system exclusive) as raw bytes.
    const std::vector<std::string> in = {"90 3C 64", "E0 00 40", "C3 07", "D3 40", "F0 7E 7F 06 01 F7", "B0 07 64"};
    std::vector<std::string> args = {"play", sink};
    args.insert(args.end(), in.begin(), in.end());
    const Finished play = Probe(args);
    ASSERT_EQ(play.exit_code, 0) << play.err;
    for (Remote* r : {&a, &b}) {
      std::vector<std::string> got;
      for (const Datagram& d : r->rx.Drain(std::chrono::milliseconds(500))) got.push_back(ToHex(d.data));
      EXPECT_EQ(got, in);
    }
    for (const char* line :
         {"Note on: 60 (velocity: 100)", "MIDI bytes: 3 (status: 224)", "MIDI bytes: 2 (status: 195)",
          "MIDI bytes: 2 (status: 211)", "MIDI bytes: 6 (status: 240)", "CC: 7 = 100"})
      EXPECT_TRUE(hub.WaitForOutLine(line)) << hub.Transcript();
    EXPECT_FALSE(hub.WaitForOutLine("Unknown: 224", std::chrono::milliseconds(100), true)) << hub.Transcript();
  }

  // Every message of a datagram comes out of the hub's output port
  // (`source`, the probe's pattern), whole and in order: a chord of three
  // Note ons (in running status), SysEx as one message, real-time bytes as
  // their own; a datagram that stops being valid MIDI up to there, the rest
  // said in one line. All the chord's notes are held: they end, at the port
  // and at the other remote, when A leaves. Stops the hub.
  void EveryMessageOfADatagram(Child& hub, const std::string& source) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    Child listener(ProbeArgv({"listen", source}), ProbeSetup());
    ASSERT_TRUE(listener.WaitForOutLine("listening to " + source, seconds(10), true)) << listener.Transcript();
    std::size_t heard = 1;  // lines of the listener already looked at
    auto next = [&](std::size_t n, milliseconds timeout) {
      listener.WaitFor([&](const std::string& out, const std::string&) { return Lines(out).size() >= heard + n; },
                       timeout);
      const std::vector<std::string> lines = Lines(listener.Out());
      std::vector<std::string> got(lines.begin() + static_cast<long>(std::min(heard, lines.size())), lines.end());
      heard = lines.size();
      return got;
    };
    Remote a = MakeRemote(), b = MakeRemote();
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    ASSERT_NO_FATAL_FAILURE(Connect(b));

    a.Send(Hex("90 3C 64 40 64 43 64"));
    EXPECT_EQ(next(3, milliseconds(5000)), (std::vector<std::string>{"90 3C 64", "90 40 64", "90 43 64"}));
    a.Send(Hex("F0 7D 01 02 03 04 F7"));
    EXPECT_EQ(next(1, milliseconds(5000)), std::vector<std::string>{"F0 7D 01 02 03 04 F7"});
    a.Send(Hex("B0 07 F8 64 FC"));
    EXPECT_EQ(next(3, milliseconds(5000)), (std::vector<std::string>{"F8", "B0 07 64", "FC"}));
    a.Send(Hex("91 30 50 31"));
    EXPECT_EQ(next(1, milliseconds(5000)), std::vector<std::string>{"91 30 50"});
    EXPECT_TRUE(
        hub.WaitForErrLine("kotu-hub: MIDI from 2001:db8::16 not put out from byte 4 of 4 (Note on (9n) "
                           "cut short by the datagram's end: 1 of its 2 data bytes): 31",
                           seconds(5)))
        << hub.Transcript();
    b.rx.Drain(milliseconds(300));  // what A played, relayed

    // No wait: a note that has come out of the port is held.
    a.Send(Control("DISCONNECT/KoTU"));
    const std::vector<std::string> releases = {"80 3C 00", "80 40 00", "80 43 00", "81 30 00"};
    EXPECT_EQ(next(releases.size(), milliseconds(5000)), releases);
    std::vector<std::string> at_b;
    for (const Datagram& d : b.rx.Drain(milliseconds(500))) at_b.push_back(ToHex(d.data));
    EXPECT_EQ(at_b, releases);
    hub.Signal(SIGTERM);
    const auto status = hub.Wait(seconds(10));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hub.Transcript();
    EXPECT_EQ(next(1, milliseconds(500)), std::vector<std::string>{}) << "nothing more at the stop: nothing was held";
    listener.CloseStdin();
  }

  // Every message the hub sends comes out of kotu-remote's output port
  // (several in a datagram, SysEx whole), and what the hub's MIDI holds down
  // at kotu-remote's output ends when the hub
  // goes (its goodbye) and when kotu-remote stops: a Note off per held note,
  // the pedal up. A socket of the test's own plays the hub, which sends only
  // what the test says. `start` starts kotu-remote on a host with the
  // arguments after its --midi option; it says `open` once its ports are
  // open, and `source` is the probe's pattern for its output port.
  void RemoteReleasesWhatTheHubHeld(
      const std::function<std::unique_ptr<Child>(const NetLab::Host&, const std::vector<std::string>&)>& start,
      const std::string& open, const std::string& source) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    Udp hub = lab->HubSocket(1802);
    const auto& a = lab->AddHost();
    auto remote = start(a, {"2001:db8::1"});
    ASSERT_TRUE(remote->WaitForErrLine(open)) << remote->Transcript();
    Child listener(ProbeArgv({"listen", source}), ProbeSetup());
    ASSERT_TRUE(listener.WaitForOutLine("listening to " + source, seconds(10), true)) << listener.Transcript();
    std::vector<std::string> expected;  // after "listening to ..."
    const auto heard = [&] {
      return listener.WaitFor(
          [&](const std::string& out, const std::string&) {
            std::vector<std::string> lines = Lines(out);
            return !lines.empty() && std::vector<std::string>(lines.begin() + 1, lines.end()) == expected;
          },
          seconds(5));
    };
    const auto join = [&] {
      auto request = hub.Receive(seconds(10));
      ASSERT_TRUE(request) << remote->Transcript();
      ASSERT_EQ(request->data, Control("CONNECT/KoTU"));
      hub.SendTo(a.v6, 1802, Control("CONNECTED/HELOHOY"));
      ASSERT_TRUE(remote->WaitFor(
          [](const std::string&, const std::string& err) {
            const std::string line = "status: Connected to [2001:db8::1]:1802\n";
            return err.size() >= line.size() && err.compare(err.size() - line.size(), line.size(), line) == 0;
          },
          seconds(10)))
          << remote->Transcript();
      hub.Drain(milliseconds(100));  // a request that crossed the answer
    };

    ASSERT_NO_FATAL_FAILURE(join());
    for (const char* played : {"90 3C 64", "91 40 50", "B0 40 7F", "90 43 64", "80 43 00"}) {
      hub.SendTo(a.v6, 1802, Hex(played));
      expected.push_back(played);
    }
    // Every message of a datagram: a chord in running status, then SysEx.
    hub.SendTo(a.v6, 1802, Hex("93 30 64 34 64 37 64 F0 7D 01 F7"));
    for (const char* played : {"93 30 64", "93 34 64", "93 37 64", "F0 7D 01 F7"}) expected.push_back(played);
    ASSERT_TRUE(heard()) << listener.Transcript();
    hub.SendTo(a.v6, 1802, Control("DISCONNECT/KoTU"));
    for (const char* released : {"80 3C 00", "81 40 00", "83 30 00", "83 34 00", "83 37 00", "B0 40 00"})
      expected.push_back(released);
    EXPECT_TRUE(heard()) << "released at the goodbye\n" << listener.Transcript() << remote->Transcript();

    ASSERT_NO_FATAL_FAILURE(join());  // kotu-remote stays: it joins again
    hub.SendTo(a.v6, 1802, Hex("92 30 64"));
    expected.push_back("92 30 64");
    ASSERT_TRUE(heard()) << listener.Transcript();
    remote->Signal(SIGTERM);
    const auto status = remote->Wait(seconds(10));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << remote->Transcript();
    expected.push_back("82 30 00");
    EXPECT_TRUE(heard()) << "released at the stop\n" << listener.Transcript();
    EXPECT_EQ(HexOf(hub.Receive(seconds(5))), ToHex(Control("DISCONNECT/KoTU")));
    listener.CloseStdin();
  }
};

}  // namespace kotu::testing
