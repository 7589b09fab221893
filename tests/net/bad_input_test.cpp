// What bad input gets: datagrams of every awkward size, control packets one
// byte off the protocol's texts, every first byte, discovery datagrams of
// every length around the probe's, and bytes no terminal should be sent.
// Each table gives the console lines and the effects (replies, relays, MIDI
// handed to the host) that every case must have, and nothing else.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;

struct Midi {
  int status, data1, data2;
  bool operator==(const Midi&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Midi& m) {
  return os << "(" << m.status << ", " << m.data1 << ", " << m.data2 << ")";
}

// Discovery lines only: what the responder printed.
std::vector<std::string> DiscoveryLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with("Auto-discover received") || l.starts_with("Sending \"PONG")) out.push_back(l);
  return out;
}

Bytes Repeat(std::uint8_t first, std::uint8_t fill, std::size_t n) {
  Bytes b(n, fill);
  if (n > 0) b[0] = first;
  return b;
}

// A running hub with two registered remotes A and B and an unregistered
// sender S. Cases are queued with the lines they must print; Check() waits
// until the server has printed that many more lines and compares them all.
class BadInputTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (IsSkipped()) return;
    component = std::make_unique<KoTUCLI::KoTU>();
    component->SendMidiMessageCallback = [this](int s, int d1, int d2) {
      std::lock_guard<std::mutex> hold(mutex);
      midi.push_back({s, d1, d2});
    };
    StartComponent();
    a = MakeRemote();
    b = MakeRemote();
    s = MakeRemote();
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    ASSERT_NO_FATAL_FAILURE(Connect(b));
    ASSERT_TRUE(console->WaitForText("New remote: 2001:db8::17/"));
    base = ServerLines(console->OutLines()).size();
  }

  // Queues the lines one datagram must print after its "Received" line.
  void Expect(int received, std::vector<std::string> lines) {
    expected.push_back("Received " + std::to_string(received) + " bytes.");
    expected.insert(expected.end(), lines.begin(), lines.end());
  }

  // Waits until the server has printed as many lines as are queued, and
  // returns them.
  std::vector<std::string> Settle() {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      const auto all = ServerLines(console->OutLines());
      got.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(base, all.size())), all.end());
      if (got.size() >= expected.size()) break;
      std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return got;
  }

  // Waits for every queued line and compares the whole sequence.
  void Check() {
    // The lines a case does not print show up as a difference with the
    // next case's, so the comparison is of the whole sequence.
    EXPECT_EQ(Settle(), expected);
  }

  std::vector<Midi> TakeMidi() {
    std::lock_guard<std::mutex> hold(mutex);
    return std::exchange(midi, {});
  }

  Remote a, b, s;
  std::size_t base = 0;
  std::vector<std::string> expected;
  std::mutex mutex;
  std::vector<Midi> midi;  // guarded by mutex
};

TEST_F(BadInputTest, DatagramsOfEverySizeFromKnownAndUnknownSenders) {
  const std::size_t sizes[] = {0, 1, 2, 3, 12, 13, 14, 15, 16, 17, 18, 1499, 1500, 1501, 1600};
  const std::string unknown = "Unknown source without proper connection request.";
  std::vector<std::size_t> relayed;
  std::vector<Midi> delivered;
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const bool fits = n <= 1500;
    const int received = fits ? static_cast<int>(n) : -1;
    // A control packet of 'A's (no protocol text at any length) and a Note on
    // padded with data bytes, each from A (registered) and from S (not).
    const Bytes control = Repeat(0x00, 'A', n);
    const Bytes data = Repeat(0x90, 0x3C, n);
    for (const Remote* from : {&a, &s}) {
      const bool known = from == &a;
      Settle();  // two senders on two links: keep their datagrams in order
      from->Send(control);
      if (n == 0)
        Expect(0, {});
      else if (!fits)
        Expect(-1, {});
      else if (known)
        Expect(received, {"Control packet: " + std::string(n - 1, 'A')});
      else
        Expect(received, {"Control packet: " + std::string(n - 1, 'A'), unknown});

      from->Send(data);
      if (n == 0 || !fits) {
        Expect(received, {});
      } else if (!known) {
        Expect(received, {unknown});
      } else {
        std::vector<std::string> lines;
        if (n >= 3) {
          lines.push_back("Note on (channel: 1, note: 60, velocity: 60)");
          delivered.push_back({0x90, 60, 60});
        }
        Expect(received, lines);
        relayed.push_back(n);
        auto d = b.rx.Receive();
        ASSERT_TRUE(d) << "relay of " << n << " bytes";
        EXPECT_EQ(d->data, data);
      }
    }
  }
  // The largest datagrams UDP carries: over IPv4 and over IPv6.
  for (auto [n, hub] : {std::pair<std::size_t, const char*>{65507, NetLab::kHubV4}, {65527, NetLab::kHubV6}}) {
    // One at a time: a few of these fill the hub's receive buffer.
    for (std::uint8_t first : {0x90, 0x00}) {
      a.Send(Repeat(first, 0x3C, n), hub);
      Expect(-1, {});
      ASSERT_NO_FATAL_FAILURE(Check());
    }
  }
  ASSERT_NO_FATAL_FAILURE(Check());
  EXPECT_EQ(TakeMidi(), delivered);
  EXPECT_TRUE(b.rx.Drain().empty()) << "nothing relayed beyond the known sender's data packets";
  EXPECT_TRUE(a.rx.Drain().empty());
  EXPECT_TRUE(s.rx.Drain().empty());
  EXPECT_EQ(console->Err(), "");

  // The loop goes on: A is still registered and relayed.
  a.Send(Hex("80 3C 00"));
  auto d = b.rx.Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(ToHex(d->data), "80 3C 00");
}

// A datagram and the text the console must show for it.
struct Shown {
  Bytes datagram;
  std::string text;
};

// Every prefix of each text, the text with a byte more, each byte changed,
// each byte replaced by a zero, other case; with what "Control packet: "
// shows of each. A changed byte (XOR 1) of these texts is still a printable
// letter or '.'; a zero ends the text shown.
std::vector<Shown> NearMisses(const std::string& text) {
  std::vector<Shown> out;
  for (std::size_t len = 0; len < text.size(); ++len)
    out.push_back({Control(text.substr(0, len)), text.substr(0, len)});
  out.push_back({Control(text + "X"), text + "X"});
  out.push_back({Control(text + "\n"), text + "\\x0a"});
  out.push_back({Control(text + " "), text + " "});
  Bytes terminated = Control(text);
  terminated.push_back(0);
  out.push_back({terminated, text});
  for (std::size_t i = 0; i < text.size(); ++i) {
    Bytes changed = Control(text), zeroed = Control(text);
    changed[1 + i] ^= 0x01;
    zeroed[1 + i] = 0;
    out.push_back({changed, std::string(changed.begin() + 1, changed.end())});
    out.push_back({zeroed, text.substr(0, i)});
  }
  std::string lower = text, upper = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  out.push_back({Control(lower), lower});
  out.push_back({Control(upper), upper});
  return out;
}

TEST_F(BadInputTest, ControlPacketsOneByteOffTheProtocolTextsDoNothing) {
  std::vector<Shown> cases;
  for (const char* text : {"CONNECT/KoTU", "DISCONNECT/KoTU", "CONNECTED/HELOHOY"})
    for (auto& c : NearMisses(text)) cases.push_back(std::move(c));
  cases.push_back({Control("CONNECTED/HELOHOY"), "CONNECTED/HELOHOY"});  // the hub's own word, from a remote
  cases.push_back({Bytes{0x00}, ""});                                    // a control packet with no text at all

  int round = 0;
  for (const auto& [datagram, shown] : cases) {
    SCOPED_TRACE(ToHex(datagram));
    const std::string line = "Control packet: " + shown;
    const int n = static_cast<int>(datagram.size());
    a.Send(datagram);
    Expect(n, {line});  // a known remote: dropped after the line
    Settle();           // two senders on two links: keep their datagrams in order
    s.Send(datagram);
    Expect(n, {line, "Unknown source without proper connection request."});
    if (++round % 16 == 0) {
      ASSERT_NO_FATAL_FAILURE(Check());  // keeps the hub's receive queue short
    }
  }
  ASSERT_NO_FATAL_FAILURE(Check());
  EXPECT_TRUE(a.rx.Drain().empty()) << "no reply to a near miss";
  EXPECT_TRUE(s.rx.Drain().empty());

  // Neither A nor S changed: A is still relayed, S still unknown.
  a.Send(Hex("90 3C 64"));
  auto d = b.rx.Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(ToHex(d->data), "90 3C 64");
  s.Send(Hex("90 3C 64"));
  Expect(3, {"Note on (channel: 1, note: 60, velocity: 100)"});
  Expect(3, {"Unknown source without proper connection request."});
  ASSERT_NO_FATAL_FAILURE(Check());
  EXPECT_TRUE(b.rx.Drain().empty());
}

// What the host is given of a data packet 0xSC 0x3C 0x65 (and of the same
// cut short) by its first byte's high nibble S: the decode line around the
// channel number, which counts from 1 but for pitch bend, the shortest packet
// that is decoded, and the third value delivered. Nibbles not listed are
// neither printed nor delivered.
struct Kind {
  const char* before;
  const char* after;
  int channel_base;
  std::size_t shortest;
  int data2;
};
const std::map<int, Kind> kKinds = {
    {0x8, {"Note off (channel: ", ", note: 60, velocity: 101)", 1, 3, 101}},
    {0x9, {"Note on (channel: ", ", note: 60, velocity: 101)", 1, 3, 101}},
    {0xB, {"CC (channel: ", ", control: 60, value: 101)", 1, 3, 101}},
    {0xC, {"PC (channel: ", ", program: 60)", 1, 2, -1}},
    {0xE, {"Pitch (channel: ", ", bend: 12988)", 0, 3, 101}},  // 0x65 * 128 + 0x3C
};

TEST_F(BadInputTest, EveryFirstByteIsDecodedOrNotAndRelayedWhole) {
  std::vector<Midi> delivered;
  for (int first = 0; first <= 0xFF; ++first) {
    // The full message, and the same cut after one and after two bytes.
    const Bytes full{static_cast<std::uint8_t>(first), 0x3C, 0x65};
    // The full message, and the same cut after one and after two bytes.
    for (std::size_t n : {3, 2, 1}) {
      const Bytes packet(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      SCOPED_TRACE(ToHex(packet));
      a.Send(packet);
      if (first == 0) {
        // First byte 0 makes it a control packet: not MIDI, not relayed.
        Expect(static_cast<int>(n), {std::string("Control packet: ") + (n == 1 ? "" : n == 2 ? "<" : "<e")});
        continue;
      }
      const auto kind = kKinds.find(first >> 4);
      if (kind != kKinds.end() && n >= kind->second.shortest) {
        const Kind& k = kind->second;
        Expect(static_cast<int>(n), {k.before + std::to_string((first & 0x0F) + k.channel_base) + k.after});
        delivered.push_back({first, 60, k.data2});
      } else {
        Expect(static_cast<int>(n), {});
      }
      auto d = b.rx.Receive();
      ASSERT_TRUE(d) << "every data packet of a known remote is relayed";
      EXPECT_EQ(d->data, packet);
    }
  }
  ASSERT_NO_FATAL_FAILURE(Check());
  EXPECT_EQ(TakeMidi(), delivered);
  EXPECT_TRUE(b.rx.Drain().empty());
  EXPECT_TRUE(a.rx.Drain().empty()) << "nothing goes back to the sender";
}

TEST_F(BadInputTest, DiscoveryDatagramsAroundTheProbeGetNoReply) {
  const std::string ping = "PING/KoTU";
  // Each datagram with what "Auto-discover received %i bytes: " shows of it;
  // empty and oversized ones are failed receives, not logged at all.
  std::vector<Shown> cases;
  for (std::size_t len = 0; len <= 20; ++len) {
    std::string text = ping.substr(0, std::min(len, ping.size()));
    while (text.size() < len) text += '!';
    cases.push_back({ToBytes(text), text});
  }
  for (std::size_t i = 0; i < ping.size(); ++i) {
    Bytes changed = ToBytes(ping), zeroed = ToBytes(ping);
    changed[i] ^= 0x01;  // still a printable letter or '.'
    zeroed[i] = 0;
    cases.push_back({changed, std::string(changed.begin(), changed.end())});
    cases.push_back({zeroed, ping.substr(0, i)});
  }
  cases.push_back({ToBytes(ping + "\n"), "PING/KoTU\\x0a"});
  cases.push_back({ToBytes(ping + "\r\n"), "PING/KoTU\\x0d\\x0a"});
  cases.push_back({ToBytes(ping + " "), "PING/KoTU "});
  cases.push_back({Bytes{'P', 'I', 'N', 'G', '/', 'K', 'o', 'T', 'U', 0}, "PING/KoTU"});
  cases.push_back({Control(ping), ""});
  cases.push_back({ToBytes("ping/kotu"), "ping/kotu"});
  cases.push_back({ToBytes("PONG/KoTU:1802"), "PONG/KoTU:1802"});  // a reply, looped back
  for (std::size_t n : {1499, 1500, 1501, 65527}) cases.push_back({Repeat('P', 'P', n), std::string(n, 'P')});

  // The responder's reply line for S at 2001:db8::18: each 2-byte group as
  // its two bytes in decimal.
  const std::string reply = "Sending \"PONG/KoTU:1802\" reply to: 321:13184:00:00:00:00:00:024";
  std::vector<std::string> expected;
  auto sync = [&] {
    std::vector<std::string> got;
    // The responder prints on a thread of its own: lines not yet written are
    // waited for, not taken as a difference.
    for (int i = 0; i < 2000 && got != expected; ++i) {
      got = DiscoveryLines(console->OutLines());
      if (got != expected) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got, expected);
  };
  int round = 0;
  for (const auto& [d, shown] : cases) {
    s.tx.SendTo(NetLab::kHubV6, 1812, d);
    // Empty and oversized datagrams are failed receives: not even logged.
    if (d.empty() || d.size() > 1500) {
      ASSERT_NO_FATAL_FAILURE(sync());  // a large one fills the receive buffer alone
      continue;
    }
    expected.push_back("Auto-discover received " + std::to_string(d.size()) + " bytes: " + shown);
    if (d == ToBytes(ping)) expected.push_back(reply);
    if (++round % 16 == 0) {
      ASSERT_NO_FATAL_FAILURE(sync());
    }
  }
  // The last probe answers for everything before it: a datagram logged late
  // or not at all shows up as a difference.
  s.tx.SendTo(NetLab::kHubV6, 1812, ToBytes(ping));
  expected.push_back("Auto-discover received 9 bytes: PING/KoTU");
  expected.push_back(reply);
  ASSERT_NO_FATAL_FAILURE(sync());

  std::vector<Datagram> replies;
  while (replies.size() < 2)
    if (auto r = s.disc.Receive())
      replies.push_back(*r);
    else
      break;
  ASSERT_EQ(replies.size(), 2u) << "the exact probe of the table and the last one";
  for (const auto& r : replies) {
    EXPECT_EQ(r.data, ToBytes("PONG/KoTU:1802"));
    EXPECT_EQ(r.port, 1812);
  }
  EXPECT_TRUE(s.disc.Drain().empty());
  EXPECT_TRUE(s.tx.Drain().empty()) << "nothing to the probe's source port";
}

TEST_F(BadInputTest, BytesAboveAsciiAndControlCharactersReachTheConsoleEscaped) {
  Bytes every;
  for (int c = 1; c <= 0xFF; ++c) every.push_back(static_cast<std::uint8_t>(c));
  // Bytes 0x01 to 0xFF as the console shows them.
  const std::string shown =
      "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\x09\\x0a\\x0b\\x0c\\x0d\\x0e\\x0f\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\"
      "x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f"
      " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"
      "\\x7f\\x80\\x81\\x82\\x83\\x84\\x85\\x86\\x87\\x88\\x89\\x8a\\x8b\\x8c\\x8d\\x8e\\x8f\\x90\\x91\\x92"
      "\\x93\\x94\\x95\\x96\\x97\\x98\\x99\\x9a\\x9b\\x9c\\x9d\\x9e\\x9f\\xa0\\xa1\\xa2\\xa3\\xa4\\xa5\\xa6"
      "\\xa7\\xa8\\xa9\\xaa\\xab\\xac\\xad\\xae\\xaf\\xb0\\xb1\\xb2\\xb3\\xb4\\xb5\\xb6\\xb7\\xb8\\xb9\\xba"
      "\\xbb\\xbc\\xbd\\xbe\\xbf\\xc0\\xc1\\xc2\\xc3\\xc4\\xc5\\xc6\\xc7\\xc8\\xc9\\xca\\xcb\\xcc\\xcd\\xce"
      "\\xcf\\xd0\\xd1\\xd2\\xd3\\xd4\\xd5\\xd6\\xd7\\xd8\\xd9\\xda\\xdb\\xdc\\xdd\\xde\\xdf\\xe0\\xe1\\xe2"
      "\\xe3\\xe4\\xe5\\xe6\\xe7\\xe8\\xe9\\xea\\xeb\\xec\\xed\\xee\\xef\\xf0\\xf1\\xf2\\xf3\\xf4\\xf5\\xf6"
      "\\xf7\\xf8\\xf9\\xfa\\xfb\\xfc\\xfd\\xfe\\xff";
  ASSERT_EQ(shown.size(), 31 * 4 + 95 + 129 * 4);

  Bytes control(1 + every.size(), 0x00);
  std::copy(every.begin(), every.end(), control.begin() + 1);
  s.Send(control);
  Expect(256, {"Control packet: " + shown, "Unknown source without proper connection request."});
  // The largest control packet, all of it escaped.
  const Bytes high = Repeat(0x00, 0xFF, 1500);
  Settle();
  a.Send(high);
  std::string all_escaped;
  for (int i = 0; i < 1499; ++i) all_escaped += "\\xff";
  Expect(1500, {"Control packet: " + all_escaped});
  // A terminal's escape sequence inside a would-be goodbye.
  a.Send(Control("\x1b]0;DISCONNECT/KoTU\x07"));
  Expect(21, {"Control packet: \\x1b]0;DISCONNECT/KoTU\\x07"});
  ASSERT_NO_FATAL_FAILURE(Check());

  s.tx.SendTo(NetLab::kHubV6, 1812, every);
  ASSERT_TRUE(console->WaitForLine("Auto-discover received 255 bytes: " + shown));

  // Nothing unescaped went out: every byte of standard output is printable
  // or a line end.
  const std::string out = console->Out();
  const auto bad = std::find_if(out.begin(), out.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u != '\n' && (u < 0x20 || u > 0x7E);
  });
  EXPECT_EQ(bad, out.end()) << "raw byte at offset " << (bad - out.begin());
}

// A program on the hub's own machine asks to join from the machine's own
// addresses. While the server holds port 1802, each such "remote" would be
// the server itself: two of them would relay every data packet to each other
// for ever. They are ignored; on another port they are someone else.
TEST_F(BadInputTest, ConnectionRequestsFromTheHubsOwnAddressesAreIgnored) {
  struct Case {
    const char* to;  // the hub's address the request is sent to, and so its source
    const char* shown;
  } cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"::1", "::1"},
      {"127.0.0.1", "::ffff:127.0.0.1"},
      {"169.254.0.1", "::ffff:169.254.0.1"},
  };
  Udp local = lab->HubSocket();
  const std::string port = std::to_string(local.LocalPort());
  for (const auto& c : cases) {
    local.SendTo(c.to, 1802, Control("CONNECT/KoTU"));
    Expect(13, {"Control packet: CONNECT/KoTU",
                std::string("Ignoring connection request from own address ") + c.shown + "/" + port + "."});
  }
  // Link-local, through the bridge's interface.
  local.SendTo(NetLab::kHubLinkLocal, 1802, Control("CONNECT/KoTU"), if_nametoindex("br0"));
  Expect(13, {"Control packet: CONNECT/KoTU", "Ignoring connection request from own address fe80::1/" + port + "."});
  ASSERT_NO_FATAL_FAILURE(Check());
  EXPECT_TRUE(local.Drain().empty());

  // One data packet from A reaches B once, and the hub handles it once.
  a.Send(Hex("90 3C 64"));
  Expect(3, {"Note on (channel: 1, note: 60, velocity: 100)"});
  ASSERT_NO_FATAL_FAILURE(Check());
  // Counted for half a second, not drained: a relay loop never falls quiet.
  std::size_t copies = 0;
  for (const auto end = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < end;)
    if (b.rx.Receive(50ms)) ++copies;
  EXPECT_EQ(copies, 1u);
  ASSERT_NO_FATAL_FAILURE(Check());  // and nothing came after it
}

TEST(OwnAddresses, OnAnotherPortTheOwnAddressIsSomeoneElses) {
  KOTU_REQUIRE_NETLAB();
  NetLab lab;
  Console console;
  // A program that took port 1802 first, on the hub's own address.
  Udp other = lab.HubSocket(1802);
  kotu_native::KoTU engine;
  ASSERT_TRUE(console.WaitForLine("Successfully bound UDP server port 1803."));
  Udp local = lab.HubSocket();
  local.SendTo(NetLab::kHubV6, 1803, Control("CONNECT/KoTU"));
  auto reply = other.Receive();
  ASSERT_TRUE(reply) << "registered, and answered at its port 1802";
  EXPECT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
  EXPECT_TRUE(console.WaitForLine("New remote: 2001:db8::1/" + std::to_string(local.LocalPort()) + " !"));
}

}  // namespace
}  // namespace kotu::testing
