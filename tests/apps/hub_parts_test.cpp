// kotu-hub's parts that need no process of their own: escaping, the status
// bar's text, the --stdin parser's corners, port choice, and the command
// line's state. Built for Linux and Windows alike.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <clocale>
#include <cstdint>
#include <cstring>
#include <optional>

#include "apps/hub/escape.h"
#include "apps/hub/local_addresses.h"
#include "apps/hub/midi_text.h"
#include "apps/hub/options.h"
#include "apps/hub/port_choice.h"
#include "apps/hub/second_hub.h"
#include "apps/hub/status_bar.h"
#include "apps/hub/status_text.h"
#include "tests/apps/parse_args.h"
#include "tests/apps/utf8_locale.h"
#include "tests/support/must_run.h"

namespace kotu_hub {
namespace {

// One input with its two expected results: utf8 when EscapeControls gets true as its second
// argument, ascii when it gets false.
struct EscapeCase {
  std::string in, utf8, ascii;
};

// With true, well-formed printable characters pass through while control characters, direction
// marks, line separators and malformed sequences become \xNN, one escape per byte. With false,
// every byte outside printable ASCII is escaped too, so the two bytes of é become \xc3\xa9 spelled
// out. The "nul" case passes an explicit length of 5, because a string built from the bare literal
// would end at the zero byte and drop the x.
TEST(Escape, ControlsAndBadUtf8AreEscapedPrintableTextIsNot) {
  const EscapeCase cases[] = {
      {"studio-pc.local", "studio-pc.local", "studio-pc.local"},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
      {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
      {"tab\tcr\rlf\ndel\x7f", "tab\\x09cr\\x0dlf\\x0adel\\x7f", "tab\\x09cr\\x0dlf\\x0adel\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "\\xe6\\x97\\xa5\\xe6\\x9c\\xac"},
      {"c1 \xc2\x9b", "c1 \\xc2\\x9b", "c1 \\xc2\\x9b"},                      // CSI as U+009B
      {"rlo \xe2\x80\xae!", "rlo \\xe2\\x80\\xae!", "rlo \\xe2\\x80\\xae!"},  // right-to-left override
      {"ls \xe2\x80\xa8", "ls \\xe2\\x80\\xa8", "ls \\xe2\\x80\\xa8"},        // line separator
      {"lone \x80 cont", "lone \\x80 cont", "lone \\x80 cont"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80", "surrogate \\xed\\xa0\\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82", "cut \\xe2\\x82"},
      {"\xf0\x9f\x8e\xb9 keys", "\xf0\x9f\x8e\xb9 keys", "\\xf0\\x9f\\x8e\\xb9 keys"},
      // The edges of each escaped range, and the characters just outside them.
      {"us\x1f sp ~", "us\\x1f sp ~", "us\\x1f sp ~"},
      {"apc \xc2\x9f nbsp \xc2\xa0", "apc \\xc2\\x9f nbsp \xc2\xa0", "apc \\xc2\\x9f nbsp \\xc2\\xa0"},
      {"lrm \xe2\x80\x8e rlm \xe2\x80\x8f zwj \xe2\x80\x8d", "lrm \\xe2\\x80\\x8e rlm \\xe2\\x80\\x8f zwj \xe2\x80\x8d",
       "lrm \\xe2\\x80\\x8e rlm \\xe2\\x80\\x8f zwj \\xe2\\x80\\x8d"},
      {"ps \xe2\x80\xa9 lre \xe2\x80\xaa", "ps \\xe2\\x80\\xa9 lre \\xe2\\x80\\xaa",
       "ps \\xe2\\x80\\xa9 lre \\xe2\\x80\\xaa"},
      {"lri \xe2\x81\xa6 pdi \xe2\x81\xa9 wj \xe2\x81\xa0", "lri \\xe2\\x81\\xa6 pdi \\xe2\\x81\\xa9 wj \xe2\x81\xa0",
       "lri \\xe2\\x81\\xa6 pdi \\xe2\\x81\\xa9 wj \\xe2\\x81\\xa0"},
      {"max \xf4\x8f\xbf\xbf", "max \xf4\x8f\xbf\xbf", "max \\xf4\\x8f\\xbf\\xbf"},
      {"past \xf4\x90\x80\x80", "past \\xf4\\x90\\x80\\x80", "past \\xf4\\x90\\x80\\x80"},
      {"overlong3 \xe0\x9f\xbf", "overlong3 \\xe0\\x9f\\xbf", "overlong3 \\xe0\\x9f\\xbf"},
  };
  for (const EscapeCase& c : cases) {
    // The ascii form serves as the failure message because it holds nothing a terminal would act
    // on, unlike the raw input.
    EXPECT_EQ(EscapeControls(c.in, true), c.utf8) << c.ascii;
    EXPECT_EQ(EscapeControls(c.in, false), c.ascii);
  }
}

class StatusBar : public Utf8LocaleTest {};

// The defaults describe a bar without traffic, addresses or port. Listening cases leave port at 0,
// since the expected port then comes from the status text itself; connected cases that should show
// where to join pass 1802.
BarContent Content(const std::string& status, const std::string& tag, int in = 0, int out = 0,
                   std::vector<std::string> addresses = {}, unsigned port = 0) {
  BarContent c;
  c.status = status;
  c.tag = tag;
  c.in_level = in;
  c.out_level = out;
  c.addresses = std::move(addresses);
  c.port = port;
  return c;
}

// Takes its argument by value, so a case can wrap a Content call and get a changed copy back.
BarContent WithDetail(BarContent c, const std::string& detail) {
  c.detail = detail;
  return c;
}

TEST_F(StatusBar, MetersFollowTheLevel) {
  // The expected cells fit ten cells over a full scale of 24, rounded up: level 3 is 1.25 cells
  // and shows 2, level 23 is 9.58 and shows 10. Level 1 therefore already lights a cell. Values
  // outside the scale are clamped, so 25 still gives 10 and -1 gives 0.
  const std::pair<int, int> cells[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {12, 5}, {23, 10}, {24, 10}, {25, 10}, {-1, 0}};
  for (const auto& [level, expected] : cells) EXPECT_EQ(MeterCells(level), expected) << level;
  EXPECT_EQ(RenderBar(Content("Connected to: phone-a", "JACK", 24, 0), 80, true),
            " Connected to: phone-a                  JACK  in [##########] out [----------] ");
  // An empty tag takes no room of its own. Levels 12 and 1 become five cells and one, and the text
  // fills 39 of the 40 columns.
  EXPECT_EQ(RenderBar(Content("x", "", 12, 1), 40, true), " x    in [#####-----] out [#---------] ");
}

// Each case fixes which parts survive at a given width. Several sit right on the limit: at 60
// columns the state, the round trip and JACK take exactly the 59 usable columns, and at 40 the
// state and JACK alone take exactly 39. Changing a gap or a margin by one column therefore changes
// what is dropped, not just the spacing.
TEST_F(StatusBar, ShowsWhatMattersFirstAsFarAsItFits) {
  // The order of the addresses matters: the bar keeps them from the front. In the 120-column case
  // the first two are shown and the long link-local one is left out.
  const std::vector<std::string> lab = {"169.254.0.1", "2001:db8::1", "fe80::1%br0"};
  const std::vector<std::string> three = {"192.0.2.1", "2001:db8::1", "fe80::1%eth0"};
  struct Case {
    BarContent content;
    std::size_t columns;
    std::string bar;
  };
  const Case cases[] = {
      // Listening: the port and the addresses, the host name last, before
      // the meters (no traffic yet anyway).
      {Content("Listening on: studio.local:1802", "no MIDI", 0, 0, lab), 100,
       " Listening on port 1802 at 169.254.0.1, 2001:db8::1, fe80::1%br0, studio.local             no MIDI "},
      // Narrower: whole addresses only, the host name goes first.
      {Content("Listening on: studio:1803", "JACK down", 0, 0, three), 80,
       " Listening on port 1803 at 192.0.2.1, 2001:db8::1, fe80::1%eth0      JACK down "},
      {Content("Listening on: studio:1803", "JACK down", 0, 0, three), 40, " Listening on port 1803      JACK down "},
      {Content("Listening on: studio:1802", "", 0, 0, {}), 60,
       " Listening on port 1802 at studio                          "},
      // Connected: who, the MIDI system, the meters, then where others can
      // join, as far as it fits.
      {Content("Connected to: phone-a", "JACK", 12, 1, {"192.0.2.1", "2001:db8::1", "fe80::1c2b:3aff:fe4d:5e6f%wlan0"},
               1802),
       120,
       " Connected to: phone-a (port 1802 at 192.0.2.1, 2001:db8::1)                    JACK  in [#####-----] out "
       "[#---------] "},
      {Content("Connected to: phone-a, tablet-b", "no MIDI", 0, 0, lab, 1802), 100,
       " Connected to: phone-a, tablet-b                         no MIDI  in [----------] out [----------] "},
      // At 60 columns the meters give way to the connection state.
      {Content("Connected to: phone-a, tablet-b, pad-c", "JACK", 24, 24, three, 1802), 60,
       " Connected to: phone-a, tablet-b, pad-c               JACK "},
      // Too narrow for the state: cut, nothing else.
      {Content("Connected to: phone-a, tablet-b", "JACK", 24, 24, three, 1802), 20, " Connected to: ... "},
      // Wide characters (two columns each) are cut whole.
      {Content("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe8\xaa\x9e", "JACK"), 8, " \xe6\x97\xa5... "},
      // A detail (kotu-remote's round trip) right after the state, before
      // the MIDI system, and the first to go.
      {WithDetail(Content("Connected to [2001:db8::1]:1802", "JACK", 12, 1), "round trip 0.21 ms"), 100,
       " Connected to [2001:db8::1]:1802  round trip 0.21 ms        JACK  in [#####-----] out [#---------] "},
      {WithDetail(Content("Connected to [2001:db8::1]:1802", "JACK", 12, 1), "round trip 0.21 ms"), 60,
       " Connected to [2001:db8::1]:1802  round trip 0.21 ms  JACK "},
      {WithDetail(Content("Connected to [2001:db8::1]:1802", "JACK", 12, 1), "round trip 0.21 ms"), 40,
       " Connected to [2001:db8::1]:1802  JACK "},
  };
  // The width is printed on failure because several cases differ only in their columns.
  for (const Case& c : cases) EXPECT_EQ(RenderBar(c.content, c.columns, true), c.bar) << c.columns;
}

// Checks the width for any mix of content instead of exact text. The status strings and one
// address contain multi-byte characters, so the bar has to be measured with DisplayWidth: é is two
// bytes in one column, while each of the Japanese characters is three bytes in two columns.
TEST_F(StatusBar, IsExactlyOneColumnNarrowerThanTheTerminal) {
  const std::string statuses[] = {"", "Listening on: studio:1802",
                                  "Connected to: phone-a, tablet-b, pad-c, studio-pc.local, 192.168.1.20",
                                  "Connected to: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-phone, caf\xc3\xa9"};
  for (const std::string& status : statuses) {
    // At 1 column the bar must be empty. The list cannot start at 0, because columns - 1 is
    // unsigned and would wrap round.
    for (std::size_t columns : {1u, 2u, 5u, 20u, 40u, 50u, 61u, 80u, 200u}) {
      const std::string bar =
          RenderBar(Content(status, "ALSA", 10, 20, {"192.0.2.1", "caf\xc3\xa9%eth0"}, 1802), columns, true);
      EXPECT_EQ(DisplayWidth(bar, true), columns - 1) << "'" << bar << "' at " << columns;
    }
  }
}

// The port is what follows the last colon, so "a:b:1803" gives host "a:b". An empty host is
// accepted, but the port must be all digits and in range: 0, 70000 and "18o2" give nothing. The
// prefix has to match exactly, including its capital letter.
TEST(StatusText, ListeningLineGivesHostAndPort) {
  struct Case {
    std::string status;
    std::optional<std::pair<std::string, unsigned>> listening;
  };
  const Case cases[] = {
      {"Listening on: studio.local:1802", std::pair<std::string, unsigned>{"studio.local", 1802}},
      {"Listening on: vm:1811", std::pair<std::string, unsigned>{"vm", 1811}},
      {"Listening on: a:b:1803", std::pair<std::string, unsigned>{"a:b", 1803}},
      {"Listening on: :1802", std::pair<std::string, unsigned>{"", 1802}},
      {"Listening on: studio", std::nullopt},
      {"Listening on: studio:", std::nullopt},
      {"Listening on: studio:18o2", std::nullopt},
      {"Listening on: studio:70000", std::nullopt},
      {"Listening on: studio:0", std::nullopt},
      {"Connected to: studio:1802", std::nullopt},
      {"listening on: studio:1802", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Listening> got = ParseListening(c.status);
    // Being fatal, this check lets the lines below read c.listening whenever got holds a value.
    ASSERT_EQ(got.has_value(), c.listening.has_value()) << c.status;
    if (got) {
      EXPECT_EQ(got->host_name, c.listening->first) << c.status;
      EXPECT_EQ(got->port, c.listening->second) << c.status;
    }
  }
}

TEST(LocalAddresses, KindsInOrderEachOnceInTheLine) {
  using Kind = LocalAddress::Kind;
  // Deliberately out of order, with a repeated IPv4 address and an entry whose text is empty; both
  // extras must disappear. The two fe80::1 entries differ in their interface and so count as two
  // addresses.
  const std::vector<LocalAddress> listed = {
      {Kind::kLinkLocal, "fe80::1%eth0"},  {Kind::kIpv6, "2001:db8::1"},
      {Kind::kIpv4, "192.0.2.1"},          {Kind::kIpv6, "fd00::5"},
      {Kind::kIpv4, "192.0.2.1"},          {Kind::kIpv4, "169.254.3.4"},
      {Kind::kLinkLocal, "fe80::1%wlan0"}, {Kind::kIpv6, ""},
  };
  std::vector<std::string> texts;
  for (const LocalAddress& a : ForRemotes(listed)) texts.push_back(a.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.1", "169.254.3.4", "2001:db8::1", "fd00::5", "fe80::1%eth0",
                                             "fe80::1%wlan0"}));
  EXPECT_EQ(WhereToConnectLine(ForRemotes(listed), 1803, "studio"),
            "remotes can reach this hub at 192.0.2.1, 169.254.3.4, 2001:db8::1, fd00::5, fe80::1%eth0 or "
            "fe80::1%wlan0 (UDP port 1803, host name studio)");
  // A single address needs neither comma nor "or", and an empty host name removes its clause from
  // the parentheses.
  EXPECT_EQ(WhereToConnectLine({{Kind::kIpv4, "192.0.2.1"}}, 1802, ""),
            "remotes can reach this hub at 192.0.2.1 (UDP port 1802)");
  // Without addresses the sentence changes, but the port is still given.
  EXPECT_EQ(WhereToConnectLine({}, 1802, ""),
            "remotes can reach this hub only from this machine: it has no network address but loopback (UDP port "
            "1802)");
}

// A link-local address is usable only together with its interface, so its text ends in a zone: the
// interface name if there is one, otherwise the scope number, as in "%wlan0" and "%12". The IPv6
// loopback address and a family that is neither IPv4 nor IPv6 give no result.
TEST(LocalAddresses, InterfaceAddressesAsARemoteWouldTypeThem) {
  using Kind = LocalAddress::Kind;
  struct Case {
    int family;
    // Shorter lists are filled up with zeros, so an IPv4 case gives only its four bytes.
    std::uint8_t bytes[16];  // 4 of them for IPv4
    unsigned scope;
    const char* interface_name;
    std::optional<Kind> kind;  // nothing: left out
    std::string text;
  };
  const Case cases[] = {
      {AF_INET, {192, 0, 2, 1}, 0, "eth0", Kind::kIpv4, "192.0.2.1"},
      {AF_INET, {169, 254, 3, 4}, 0, nullptr, Kind::kIpv4, "169.254.3.4"},
      {AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, "eth0", Kind::kIpv6, "2001:db8::1"},
      {AF_INET6,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1a},
       3,
       "wlan0",
       Kind::kLinkLocal,
       "fe80::1a%wlan0"},
      {AF_INET6,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1a},
       12,
       nullptr,
       Kind::kLinkLocal,
       "fe80::1a%12"},
      {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, "lo", std::nullopt, ""},
      {AF_UNSPEC, {192, 0, 2, 1}, 0, "eth0", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Zeroed for every case, so nothing is left over from the previous address.
    sockaddr_in6 storage{};  // large enough for either family
    if (c.family == AF_INET6) {
      storage.sin6_family = AF_INET6;
      std::memcpy(&storage.sin6_addr, c.bytes, 16);
      storage.sin6_scope_id = c.scope;
    } else {
      // The AF_UNSPEC case comes through here as well: it carries valid IPv4 bytes, so only the
      // family field can be the reason for refusing it.
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      // The type of sin_family differs between Linux and Windows; taking it from the member keeps
      // the conversion explicit on both.
      v4->sin_family = static_cast<decltype(v4->sin_family)>(c.family);
      std::memcpy(&v4->sin_addr, c.bytes, 4);
    }
    const auto a = InterfaceAddress(reinterpret_cast<const sockaddr*>(&storage), c.interface_name);
    ASSERT_EQ(a.has_value(), c.kind.has_value()) << c.text << " family " << c.family;
    // For an address that is left out there is no kind or text to compare.
    if (!a) continue;
    EXPECT_EQ(a->kind, *c.kind) << c.text;
    EXPECT_EQ(a->text, c.text);
  }
}

// Ports 0 and 1802 both count as the ordinary case: the name has no number and SecondHubLine is
// empty. Any other port tried here goes into the name, which keeps the ports of two hubs on one
// machine apart.
TEST(SecondHub, PortNamesAndTheLineFollowTheServerPort) {
  const std::pair<unsigned, std::string> names[] = {
      {0, "KoTU Hub"}, {1802, "KoTU Hub"}, {1803, "KoTU Hub 1803"}, {1811, "KoTU Hub 1811"}};
  for (const auto& [port, name] : names) EXPECT_EQ(PortName(port), name) << port;
  EXPECT_EQ(SecondHubLine(1802, MidiSystem::kJack), "");
  EXPECT_EQ(SecondHubLine(0, MidiSystem::kAlsa), "");
  // The part shared by the MIDI systems; only the ending after the semicolon depends on the
  // system.
  const std::string start =
      "UDP port 1802 is taken (another kotu-hub runs here?), so this hub is on port 1804: discovery finds both hubs "
      "(a remote that probes only port 1812 finds the other one); ";
  EXPECT_EQ(SecondHubLine(1804, MidiSystem::kAlsa), start + "its MIDI ports are named \"KoTU Hub 1804\"");
  EXPECT_EQ(SecondHubLine(1804, MidiSystem::kNone), start + "it has no MIDI ports");
  // On JACK the input belongs to a client whose name has "-01" added, so both full names are
  // spelled out. IsOwnPort has to recognise this same suffix.
  EXPECT_EQ(SecondHubLine(1804, MidiSystem::kJack),
            start +
                "its MIDI ports are \"KoTU Hub 1804:KoTU Hub 1804\" (output) and \"KoTU Hub 1804-01:KoTU Hub 1804\" "
                "(input) on JACK");
}

// Bytes are hexadecimal, one or two digits, in either case, separated by spaces or tabs, and text
// after # is ignored. "c0 5" shows both a one-digit byte and a message with a single data byte,
// whose unused third byte is 0. Run-together digits, a 0x prefix and a sign are refused, as are
// F4, which MIDI leaves undefined, and F7, which only ends a system exclusive message.
TEST(MidiText, CornersOfTheLineFormat) {
  struct Case {
    std::string line;
    std::optional<MidiMessage> message;
  };
  const Case cases[] = {
      {"90 3C 64", MidiMessage{0x90, 0x3C, 0x64}},
      {"9F 7f 7F", MidiMessage{0x9F, 0x7F, 0x7F}},
      {"c0 5", MidiMessage{0xC0, 5, 0}},
      {"\t E0\t00 40 ", MidiMessage{0xE0, 0, 0x40}},
      {"F8", MidiMessage{0xF8, 0, 0}},
      {"F2 01 02", MidiMessage{0xF2, 1, 2}},
      {"B0 07 64 # volume", MidiMessage{0xB0, 7, 0x64}},
      {"903C64", std::nullopt},
      {"0x90 3C 64", std::nullopt},
      {"90 3C 64 ", MidiMessage{0x90, 0x3C, 0x64}},
      {"F4", std::nullopt},
      {"F7", std::nullopt},
      {"90 -1 64", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(ParseMidiLine(c.line, &why), c.message) << c.line << ": " << why;
    // The reason must be filled in exactly when parsing fails; an accepted line leaves it empty.
    EXPECT_EQ(why.empty(), c.message.has_value()) << c.line;
  }
  EXPECT_TRUE(IsBlankOrComment(" \t\r"));
  EXPECT_TRUE(IsBlankOrComment("  # 90 3C 64"));
  // The # must come first apart from blanks. Here a byte stands before it, so the line counts as
  // an attempt at a message.
  EXPECT_FALSE(IsBlankOrComment("90 # 3C 64"));
}

// Digits are taken as a position, otherwise an exact name wins over a partial one, and among
// partial matches the first wins. "usb keys" gives 1 as an exact match although port 2 contains it
// too. "4" gives nothing even though the first name contains "14:0": a number out of range does
// not fall back to names. An empty request matches nothing, though it is part of every name.
TEST(PortChoice, ByNumberExactNameOrPartOfTheNameInAnyCase) {
  const std::vector<std::string> names = {"Midi Through:Midi Through Port-0 14:0", "USB Keys", "usb keys 2",
                                          "loopMIDI Port"};
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"0", 0},
      {"3", 3},
      {"4", std::nullopt},
      {"00002", 2},
      {"usb keys", 1},
      {"USB KEYS 2", 2},
      {"keys", 1},
      {"LOOPMIDI", 3},
      {"through", 0},
      {"", std::nullopt},
      {"piano", std::nullopt},
      {"-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [wanted, expected] : cases) EXPECT_EQ(ChoosePort(names, wanted), expected) << wanted;
  // With no ports, even position 0 is out of range.
  EXPECT_EQ(ChoosePort({}, "0"), std::nullopt);
}

// The hub's own ports, as JACK and the ALSA sequencer list them, are never
// chosen, nor counted in the numbers; another hub's (another name) are.
TEST(PortChoice, OwnPortsAreLeftOutOfTheChoice) {
  // An own port has the hub's name on both sides of the first colon. The left side may add a dash
  // and digits, as on JACK, and the right side a space and two numbers joined by a colon, as the
  // ALSA sequencer does. A half-finished suffix such as "-" or " 128" fails. Unlike the choice by
  // name, this comparison respects case, so "kotu hub:kotu hub" is somebody else's.
  const std::pair<std::string, bool> own_cases[] = {
      {"KoTU Hub:KoTU Hub", true},
      {"KoTU Hub-01:KoTU Hub", true},
      {"KoTU Hub-12:KoTU Hub", true},
      {"KoTU Hub:KoTU Hub 128:0", true},
      {"KoTU Hub:KoTU Hub 130:1", true},
      {"KoTU Hub-x:KoTU Hub", false},
      {"KoTU Hub-:KoTU Hub", false},
      {"KoTU Hub 1803:KoTU Hub 1803", false},
      {"KoTU Hub 1803-01:KoTU Hub 1803", false},
      {"KoTU Hub:KoTU Hub 128", false},
      {"KoTU Hub:KoTU Hub 128:x", false},
      {"KoTU Hub:other", false},
      {"keys:KoTU Hub", false},
      {"KoTU Hub", false},
      {"kotu hub:kotu hub", false},
  };
  for (const auto& [port, own] : own_cases) EXPECT_EQ(IsOwnPort(port, "KoTU Hub"), own) << port;
  EXPECT_TRUE(IsOwnPort("KoTU Hub 1803-01:KoTU Hub 1803", "KoTU Hub 1803"));
  // An empty own name claims no port.
  EXPECT_FALSE(IsOwnPort("a:b", ""));

  // The hub's output listed before the keyboard's: "0" and "keys" are the
  // keyboard, "hub" a port of another program that contains the word.
  const std::vector<std::string> names = {"KoTU Hub:KoTU Hub", "keys:out", "KoTU Hub-01:KoTU Hub", "hubbub:out"};
  // Requests count only the remaining ports, but the result is a position in the full list. With
  // entries 0 and 2 removed, "0" gives 1 and "1" gives 3, while "2" is out of range. "KoTU Hub"
  // finds nothing, as only the hub's own ports contain it.
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"0", 1}, {"1", 3}, {"2", std::nullopt}, {"keys", 1}, {"hub", 3}, {"KoTU Hub", std::nullopt},
  };
  for (const auto& [wanted, expected] : cases)
    EXPECT_EQ(ChooseOtherPort(names, wanted, "KoTU Hub"), expected) << wanted;
}

TEST(PortChoice, LinesNameThePortsEscaped) {
  // The locale belongs to the whole process, so setting it here keeps the expected text
  // independent of whichever locale was in force before.
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(UnknownPortLine("input", "piano", {"Thru", "Synth\x1b[2J"}),
            "kotu-hub: no MIDI input port matches \"piano\"; the input ports are: 0 \"Thru\", 1 \"Synth\\x1b[2J\"");
  // The user's own text is escaped as well as the port names: the tab comes back as \x09.
  EXPECT_EQ(UnknownPortLine("output", "x\ty", {}),
            "kotu-hub: no MIDI output port matches \"x\\x09y\"; there are no output ports");
  EXPECT_EQ(PortListText("JACK", {"a:out"}, {}),
            "MIDI input ports on JACK:\n  0  a:out\nMIDI output ports on JACK:\n  none\n");
  EXPECT_EQ(PortListText("ALSA", {}, {"x", "y"}),
            "MIDI input ports on ALSA:\n  none\nMIDI output ports on ALSA:\n  0  x\n  1  y\n");
  // When both directions are empty, one sentence replaces the two headings with "none" under each.
  EXPECT_EQ(PortListText("Windows MIDI", {}, {}), "No MIDI ports on Windows MIDI.\n");
}

// Conflicts are judged after the whole line is read: --midi none is refused beside a port option
// whether it comes before or after it. "--midi-in=" has an argument that is empty, while
// "--midi-out" at the end has none, and the two give different messages.
TEST(Options, PortsAndTheirConflicts) {
  struct Case {
    std::vector<std::string> args;
    std::string midi_in, midi_out;
    bool list_ports;
    std::string error;  // empty: parsed
  };
  const Case cases[] = {
      {{"--midi-in", "USB Keys", "--midi-out=2"}, "USB Keys", "2", false, ""},
      {{"--list-ports"}, "", "", true, ""},
      {{"--midi-in="}, "", "", false, "option --midi-in needs a port number or name"},
      {{"--midi-out"}, "", "", false, "option '--midi-out' requires an argument"},
      {{"--midi", "none", "--midi-in", "0"}, "", "", false, "--midi-in needs local MIDI, not --midi none"},
      {{"--midi-out", "0", "--midi", "none"}, "", "", false, "--midi-out needs local MIDI, not --midi none"},
      {{"--list-ports", "--midi=none"}, "", "", false, "--list-ports needs local MIDI, not --midi none"},
  };
  for (const Case& c : cases) {
    // The first element stands for the program name, which option parsing skips. Each case adds at
    // least one argument, so args[1] can label the failures.
    std::vector<std::string> args = {"kotu-hub"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string error;
    const auto options = ParseArgs(args, &error);
    EXPECT_EQ(error, c.error) << args[1];
    // Ties success to an empty error and stops before a missing result could be read.
    ASSERT_EQ(options.has_value(), c.error.empty()) << args[1];
    if (!options) continue;
    EXPECT_EQ(options->midi_in, c.midi_in);
    EXPECT_EQ(options->midi_out, c.midi_out);
    EXPECT_EQ(options->list_ports, c.list_ports);
  }
}

// -q and --quiet act as --log none in the same sequence, so quiet followed by events logs events,
// and the reverse order logs nothing. Without either option everything is logged.
TEST(Options, LogLevelTheLastOfLogAndQuietWins) {
  const std::pair<std::vector<std::string>, LogLevel> cases[] = {
      {{"kotu-hub"}, LogLevel::kAll},
      {{"kotu-hub", "--log", "events"}, LogLevel::kEvents},
      {{"kotu-hub", "--log=none"}, LogLevel::kNone},
      {{"kotu-hub", "--log=all"}, LogLevel::kAll},
      {{"kotu-hub", "-q"}, LogLevel::kNone},
      {{"kotu-hub", "--quiet", "--log", "events"}, LogLevel::kEvents},
      {{"kotu-hub", "--log", "events", "--quiet"}, LogLevel::kNone},
  };
  for (const auto& [args, level] : cases) {
    std::string error;
    const auto options = ParseArgs(args, &error);
    ASSERT_TRUE(options.has_value()) << error;
    EXPECT_EQ(options->log, level) << ::testing::PrintToString(args);
  }
}

TEST(Options, ParsedAgainFromAFreshStart) {
  // getopt keeps state between calls; each parse must start over.
  std::vector<std::string> first = {"kotu-hub", "--midi", "none", "-q"};
  std::vector<std::string> second = {"kotu-hub", "--stdin"};
  // Two rounds make each list follow the other. The first has four elements and the second two, so
  // a position left at 4 would lie past the end of the second list and --stdin would go unseen.
  // The second round also shows that -q and --stdin do not leak into the next result.
  for (int round = 0; round < 2; ++round) {
    for (auto* args : {&first, &second}) {
      std::string error;
      const auto options = ParseArgs(*args, &error);
      ASSERT_TRUE(options.has_value()) << error;
      // The pointer tells which list is being parsed and so which values to expect; the second
      // names no MIDI system and must get the default.
      EXPECT_EQ(options->midi, args == &first ? MidiSystem::kNone : kDefaultMidiSystem);
      EXPECT_EQ(options->quiet, args == &first);
      EXPECT_EQ(options->script, args == &second);
    }
  }
}

}  // namespace
}  // namespace kotu_hub
