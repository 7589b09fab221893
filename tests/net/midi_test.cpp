// MIDI through the hub: what a remote's data packet gives the host, and what
// the host's messages put on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

// These tests drive MIDI both ways: a remote's packet is decoded, handed to the host callback and
// relayed to the other remotes, while a host call to ProcessMidiMsg becomes a datagram to every
// remote. The fixture's callback records each delivery and its thread under a mutex, and the tests
// compare that record with the console lines and the datagrams received. Since delivery precedes
// the relay, a packet arriving at the second remote serves as the signal that the host has already
// been called. Later tests replace the callback with one that plays or throws.
struct Delivered {
  int status, data1, data2;
  bool operator==(const Delivered&) const = default;
};
// GoogleTest finds this when a comparison fails and prints the three numbers instead of the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << "(" << d.status << ", " << d.data1 << ", " << d.data2 << ")";
}

class MidiTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the
    // component would be started in a lab that is not there.
    if (IsSkipped()) return;
    component = std::make_unique<KoTUCLI::KoTU>();
    // Installed before StartComponent, so no packet can be delivered unrecorded. It runs on the
    // server thread while the test reads from its own, hence the lock.
    component->SendMidiMessageCallback = [this](int s, int d1, int d2) {
      std::lock_guard<std::mutex> hold(mutex);
      delivered.push_back({s, d1, d2});
      callback_threads.push_back(std::this_thread::get_id());
    };
    StartComponent();
  }
  // Hands over the record and leaves it empty, so each case sees only the deliveries it caused.
  std::vector<Delivered> Take() {
    std::lock_guard<std::mutex> hold(mutex);
    return std::exchange(delivered, {});
  }
  // Picks out the lines for packets from remotes, in printed order. The opening parenthesis
  // matters: host messages print as "Note on: 60", and those must not match.
  std::vector<std::string> DecodeLines() {
    std::vector<std::string> out;
    for (const auto& l : console->OutLines())
      for (const char* p : {"Note off (", "Note on (", "CC (", "PC (", "Pitch ("})
        if (l.starts_with(p)) out.push_back(l);
    return out;
  }

  std::mutex mutex;
  std::vector<Delivered> delivered;
  std::vector<std::thread::id> callback_threads;
};

TEST_F(MidiTest, EachDataPacketIsDecodedDeliveredThenRelayed) {
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  // Note, CC and PC lines show the low four bits of the status plus one, so 93 is channel 4; the
  // pitch lines show those bits as they are, so E1 is channel 1. The bend is data1 + 128 * data2:
  // 00 40 gives 64 * 128 = 8192. A program change has no second data byte and delivers -1 for it,
  // even if a third byte was sent. Of two messages in one packet only the first is decoded.
  struct Case {
    const char* packet;
    const char* line;  // nullptr: not printed, not delivered
    Delivered host;
  } cases[] = {
      {"93 3C 64", "Note on (channel: 4, note: 60, velocity: 100)", {147, 60, 100}},
      {"80 3C 00", "Note off (channel: 1, note: 60, velocity: 0)", {128, 60, 0}},
      {"90 3C 00", "Note on (channel: 1, note: 60, velocity: 0)", {144, 60, 0}},
      {"BF 07 7F", "CC (channel: 16, control: 7, value: 127)", {191, 7, 127}},
      {"C2 05", "PC (channel: 3, program: 5)", {194, 5, -1}},
      {"C2 05 63", "PC (channel: 3, program: 5)", {194, 5, -1}},
      {"E1 00 40", "Pitch (channel: 1, bend: 8192)", {225, 0, 64}},
      {"EF 7F 7F", "Pitch (channel: 15, bend: 16383)", {239, 127, 127}},
      {"90 3C 64 80 3C 00", "Note on (channel: 1, note: 60, velocity: 100)", {144, 60, 100}},
      {"A0 3C 40", nullptr, {}},
      {"D0 40", nullptr, {}},
      {"F8", nullptr, {}},
      {"F0 7E 7F 09 01 F7", nullptr, {}},
      {"3C 64", nullptr, {}},
      // Shorter than their message: nothing of an earlier datagram is used.
      {"90 3C", nullptr, {}},
      {"9F", nullptr, {}},
      {"C5", nullptr, {}},
      {"E0 00", nullptr, {}},
      {"B0 07", nullptr, {}},
  };
  std::vector<std::string> expected_lines;
  std::vector<Delivered> expected_host;
  for (const auto& c : cases) {
    a.Send(Hex(c.packet));
    // The relay does not depend on decoding: packets that give the host nothing must still arrive
    // at B, byte for byte.
    auto relayed = b.rx.Receive();
    ASSERT_TRUE(relayed) << c.packet;
    EXPECT_EQ(relayed->data, Hex(c.packet)) << "relayed whole";
    // Delivery comes before the relay, so it has happened by now.
    const auto got = Take();
    if (c.line) {
      expected_lines.push_back(c.line);
      EXPECT_EQ(got, std::vector<Delivered>{c.host}) << c.packet;
    } else {
      EXPECT_TRUE(got.empty()) << c.packet;
    }
  }
  EXPECT_EQ(DecodeLines(), expected_lines);
  std::lock_guard<std::mutex> hold(mutex);
  for (auto id : callback_threads) EXPECT_NE(id, std::this_thread::get_id()) << "callbacks arrive on the server thread";
}

TEST_F(MidiTest, HostMessagesGoToEveryRemoteOnlyForNoteOffNoteOnAndCC) {
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  // Data values are cut to their low eight bits on the wire but printed uncut: 300 is 0x12C and is
  // sent as 2C, -1 as FF. CC and unknown lines print as unsigned, so -1 shows as 4294967295. The
  // status is not cut before it is judged: 0x190 would be a note on if reduced to 0x90, yet it is
  // unknown and nothing is sent.
  struct Case {
    int status, data1, data2;
    const char* line;
    const char* wire;  // nullptr: nothing sent
  } cases[] = {
      {0x90, 60, 100, "Note on: 60 (velocity: 100)", "90 3C 64"},
      {0x80, 60, 0, "Note off: 60 (velocity: 0)", "80 3C 00"},
      {0xB3, 7, 100, "CC: 7 = 100", "B3 07 64"},
      {0x90, 300, 100, "Note on: 300 (velocity: 100)", "90 2C 64"},
      {0x9F, -1, -2, "Note on: -1 (velocity: -2)", "9F FF FE"},
      {0xB0, -1, 300, "CC: 4294967295 = 300", "B0 FF 2C"},
      {0xC0, 5, 0, "Unknown: 192", nullptr},
      {0xE0, 0, 64, "Unknown: 224", nullptr},
      {0xF8, 0, 0, "Unknown: 248", nullptr},
      {0x70, 0, 0, "Unknown: 112", nullptr},
      {0x1B0, 7, 100, "Unknown: 432", nullptr},
      {0x190, 60, 100, "Unknown: 400", nullptr},
      {-1, 0, 0, "Unknown: 4294967295", nullptr},
  };
  for (const auto& c : cases) {
    component->ProcessMidiMsg(c.status, c.data1, c.data2);
    // No wait is needed, as the line is printed before ProcessMidiMsg returns. The count covers
    // the whole console, so every case needs a line of its own.
    EXPECT_EQ(console->CountLine(c.line), 1) << c.line;
    for (Remote* r : {&a, &b}) {
      if (c.wire) {
        auto d = r->rx.Receive();
        ASSERT_TRUE(d) << c.line;
        EXPECT_EQ(ToHex(d->data), c.wire);
        EXPECT_EQ(d->port, 1802);
      } else {
        // Silence can only be shown by waiting, so each unsent case costs 50 ms per remote: 7
        // cases for 2 remotes take about 700 ms.
        EXPECT_FALSE(r->rx.Receive(std::chrono::milliseconds(50))) << c.line;
      }
    }
  }
}

TEST_F(MidiTest, HostMayPlayFromInsideTheMidiCallback) {
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  // Echo every note back as a note one octave up.
  component->SendMidiMessageCallback = [this](int s, int d1, int d2) { component->ProcessMidiMsg(s, d1 + 12, d2); };
  a.Send(Hex("90 3C 64"));
  std::vector<std::string> at_b;
  for (auto& d : b.rx.Drain()) at_b.push_back(ToHex(d.data));
  EXPECT_EQ(at_b, (std::vector<std::string>{"90 48 64", "90 3C 64"})) << "host's note first, then the relay";
  auto at_a = a.rx.Drain();
  // A gets the host's note, which goes to every remote, but not its own packet back: the relay
  // leaves out the sender.
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(ToHex(at_a[0].data), "90 48 64");
}

// The status line and the levels are reported with no engine lock held, so
// the host may play from inside those callbacks too.
TEST_F(MidiTest, HostMayPlayFromInsideTheStatusAndLevelCallbacks) {
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  // The exchange lets only the first report play. Playing is traffic that raises level reports
  // itself, so an unguarded callback could keep feeding itself, and A would receive more than the
  // messages expected below.
  std::atomic<bool> played_on_status{false}, played_on_level{false};
  component->SetStatusMessageCallback = [&](const std::string&) {
    if (!played_on_status.exchange(true)) component->ProcessMidiMsg(0xB0, 7, 100);
  };
  b.Send(Control("CONNECT/KoTU"));  // the line is refreshed: played from its callback
  auto first = a.rx.Receive();
  ASSERT_TRUE(first) << "played from inside the status callback";
  EXPECT_EQ(ToHex(first->data), "B0 07 64");
  component->SetIndicatorLevelCallback = [&](int, int) {
    if (!played_on_level.exchange(true)) component->ProcessMidiMsg(0x80, 60, 0);
  };
  b.Send(Hex("F8"));  // relayed to A, and a bump: a level report
  std::vector<std::string> at_a;
  for (auto& d : a.rx.Drain()) at_a.push_back(ToHex(d.data));
  // The callback's note and the relayed F8 may be sent from different threads, so their order is
  // not fixed and only the set is compared.
  std::sort(at_a.begin(), at_a.end());
  EXPECT_EQ(at_a, (std::vector<std::string>{"80 3C 00", "F8"}));
  component->Dispose();  // no report after this, none into this test's locals
}

TEST_F(MidiTest, ThrowingCallbackDoesNotStopTheHub) {
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  int calls = 0;
  component->SendMidiMessageCallback = [&](int, int, int) {
    ++calls;
    throw std::runtime_error("port closed");
  };
  a.Send(Hex("90 3C 64"));
  a.Send(Hex("80 3C 00"));
  // Delivery comes before the relay, so each exception has to be caught in time for its own packet
  // to go out; the second packet shows that the server thread outlived the first.
  EXPECT_EQ(b.rx.Drain().size(), 2u) << "both relayed";
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(console->ErrLines(),
            (std::vector<std::string>{"Host callback SendMidiMessageCallback failed: port closed",
                                      "Host callback SendMidiMessageCallback failed: port closed"}));
}

}  // namespace
}  // namespace kotu::testing
