// kotu-remote's parts without the network: its command line, its texts and
// its reading of the hub's datagrams.
#include <gtest/gtest.h>

#include <vector>

#include "apps/remote/options.h"
#include "apps/remote/remote_text.h"
#include "tests/apps/temp_dir.h"

namespace kotu_remote {
namespace {

using KoTUCLI::RemoteState;

// Checks kotu-remote's parsing and formatting functions directly, without starting a process or
// opening a socket. Most tests walk a table of inputs and expected results and print the input of
// a row that fails. The two option tests wrap ParseOptions in a lambda that builds an argv and
// clears a shared error string before each call, so an error seen afterwards belongs to the latest
// parse.
TEST(RemoteParts, FirstChannelMessageOfADatagram) {
  struct Case {
    std::vector<std::uint8_t> datagram;
    // nullopt where the datagram does not begin with a complete channel message. Program Change
    // and Channel Pressure have one data byte, and -1 marks the missing second one, even when
    // another byte follows: C2 05 00 still gives {C2, 05, -1}.
    std::optional<kotu_hub::MidiMessage> expected;
  } cases[] = {
      {{0x90, 0x3C, 0x64}, kotu_hub::MidiMessage{0x90, 0x3C, 0x64}},
      {{0x80, 0x3C, 0x00, 0x90, 0x40, 0x7F}, kotu_hub::MidiMessage{0x80, 0x3C, 0x00}},  // the first of two
      {{0xA1, 0x3C, 0x10}, kotu_hub::MidiMessage{0xA1, 0x3C, 0x10}},
      {{0xC2, 0x05}, kotu_hub::MidiMessage{0xC2, 0x05, -1}},
      {{0xC2, 0x05, 0x00}, kotu_hub::MidiMessage{0xC2, 0x05, -1}},
      {{0xDF, 0x7F}, kotu_hub::MidiMessage{0xDF, 0x7F, -1}},
      {{0xE0, 0x00, 0x40}, kotu_hub::MidiMessage{0xE0, 0x00, 0x40}},
      {{0x90, 0x3C}, std::nullopt},              // cut short
      {{0xC0}, std::nullopt},                    // cut short
      {{0x90, 0x3C, 0x80}, std::nullopt},        // a data byte above 7F
      {{0x3C, 0x64}, std::nullopt},              // running status
      {{0xF0, 0x7D, 0x01, 0xF7}, std::nullopt},  // system exclusive
      {{0xF8}, std::nullopt},                    // clock
  };
  for (const auto& c : cases) {
    const auto got = FirstChannelMessage(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(got, c.expected) << kotu_hub::HexBytes(c.datagram.data(), c.datagram.size());
  }
}

// The status byte decides the length, whatever the unused fields hold: C0 and D3 give two bytes,
// F8 one, F2 three. F0 gives none, as a system exclusive message does not fit this three-byte
// form.
TEST(RemoteParts, MessagesGoOnTheWireWithTheirOwnLength) {
  struct Case {
    kotu_hub::MidiMessage message;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {{0x90, 0x3C, 0x64}, {0x90, 0x3C, 0x64}}, {{0xC0, 0x05, 0}, {0xC0, 0x05}},
      {{0xD3, 0x40, 0}, {0xD3, 0x40}},          {{0xF8, 0, 0}, {0xF8}},
      {{0xF2, 0x01, 0x02}, {0xF2, 0x01, 0x02}}, {{0xF0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    std::uint8_t out[3];
    // Only the first n bytes of `out` are compared; the array is not initialised, and what lies
    // behind them has no meaning.
    const std::size_t n = kotu_hub::EncodeMessage(c.message, out);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), c.bytes) << c.message.status;
  }
}

TEST(RemoteParts, StatusTextNamesTheHubAndTheState) {
  // An IPv6 address with a zone and a port other than 1802, so the brackets must enclose the zone
  // and the port must come from the address given.
  const KoTUCLI::HubAddress hub{"fe80::1%eth0", 1803};
  struct Case {
    RemoteState state;
    std::string text;
  } cases[] = {
      {RemoteState::Idle, "Not connected"},
      {RemoteState::Connecting, "Connecting to [fe80::1%eth0]:1803"},
      {RemoteState::Connected, "Connected to [fe80::1%eth0]:1803"},
      {RemoteState::Reconnecting, "Hub [fe80::1%eth0]:1803 said goodbye; reconnecting"},
      {RemoteState::HubLeft, "Hub [fe80::1%eth0]:1803 said goodbye"},
      {RemoteState::Unreachable, "No answer from [fe80::1%eth0]:1803"},
      {RemoteState::NotAnswering, "Hub [fe80::1%eth0]:1803 not answering; reconnecting"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.state, hub), c.text);
  // An IPv4 address stands without brackets, as its colon before the port is the only one.
  EXPECT_EQ(StatusText(RemoteState::Connected, {"192.0.2.1", 1802}), "Connected to 192.0.2.1:1802");
  // The list separates its fields by spaces and uses no brackets. With no name the line ends after
  // the port, without a trailing space.
  EXPECT_EQ(HubListLine({"192.0.2.1", 1802}, "studio.local"), "192.0.2.1 1802 studio.local");
  EXPECT_EQ(HubListLine({"fe80::1%eth0", 1811}, ""), "fe80::1%eth0 1811");
}

// Three significant digits up to 999 ms, whole milliseconds beyond. The number of decimals has to
// suit the rounded value: 9995 us is 9.995 ms and becomes "10.0", not "10.00", and 99950 us
// becomes "100", not "100.0". Halves go up, as 215 us gives 0.22.
TEST(RemoteParts, RoundTripInTheBar) {
  struct Case {
    long microseconds;
    std::string text;
  } cases[] = {
      {0, "round trip 0.00 ms"},     {214, "round trip 0.21 ms"},  {215, "round trip 0.22 ms"},
      {9994, "round trip 9.99 ms"},  {9995, "round trip 10.0 ms"}, {12345, "round trip 12.3 ms"},
      {99949, "round trip 99.9 ms"}, {99950, "round trip 100 ms"}, {1234567, "round trip 1235 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTripText(std::chrono::microseconds(c.microseconds)), c.text);
}

TEST(RemoteParts, NoAdmissionLineNamesTheHub) {
  // The address and the number of requests are arguments. The end-to-end test waits for this same
  // sentence, so a change of wording has to be made in both places.
  EXPECT_EQ(NotAdmittedText({"2001:db8::1", 1802}, 3),
            "[2001:db8::1]:1802 answers discovery but not the 3 requests to join it: the hub is there but does not "
            "answer this address (it may not admit it: kotu-hub's --allow, --max-remotes)");
}

TEST(RemoteParts, CommandLine) {
  std::string error;
  // The array ends with a null pointer, as main's does, and the count leaves it out. The
  // const_cast only suits the parameter's type: the strings are literals and must not be written
  // to.
  auto parse = [&error](std::vector<const char*> args) {
    args.insert(args.begin(), "kotu-remote");
    args.push_back(nullptr);
    error.clear();
    return ParseOptions(static_cast<int>(args.size()) - 1, const_cast<char* const*>(args.data()), &error);
  };
  // Mixes the ways to give a value: after "=", as the next argument, and to a short option. The
  // one argument that is no option becomes the hub.
  auto o = parse({"--midi=jack", "--print", "--stdin", "--local", "2001:db8::5", "-w", "2.5", "[2001:db8::1]:1803"});
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->midi, MidiSystem::kJack);
  EXPECT_TRUE(o->print && o->script && !o->list);
  EXPECT_EQ(o->local, "2001:db8::5");
  EXPECT_EQ(o->wait, std::chrono::milliseconds(2500));
  EXPECT_EQ(o->hub, "[2001:db8::1]:1803");
  // With a single option given, the other fields show their defaults, among them "::" as the local
  // address and a wait of one second.
  o = parse({"-l"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->list);
  EXPECT_EQ(o->hub, "");
  EXPECT_EQ(o->local, "::");
  EXPECT_EQ(o->wait, std::chrono::milliseconds(1000));
  EXPECT_EQ(o->midi, MidiSystem::kAlsa);
  struct Bad {
    std::vector<const char*> args;
    // Empty where the command line is good, which is how --pri passes as a short form of --print.
    // Messages name the option as it was typed, -w or --wait.
    std::string error;
  } bad[] = {
      {{"-w", "61"}, "-w must be a number of seconds from 0.1 to 60, not '61'"},
      {{"--wait=x"}, "--wait must be a number of seconds from 0.1 to 60, not 'x'"},
      {{"--pri"}, "", /* a unique prefix is the option */},
      {{"--midi"}, "option '--midi' requires an argument"},
      {{"-x"}, "invalid option -- 'x'"},
      {{""}, "the hub's address is empty"},
  };
  for (const auto& b : bad) {
    const auto parsed = parse(b.args);
    EXPECT_EQ(parsed.has_value(), b.error.empty()) << b.args.front();
    EXPECT_EQ(error, b.error) << b.args.front();
  }
}

// kotu-remote.conf: the remote's own options, by the same reader as the
// hub's; the hub's address stays the command line's.
TEST(RemoteParts, ConfigFile) {
  std::string error;
  // The pointers are taken after the program's name has been inserted, because inserting moves the
  // strings. The count comes from `args`, which has no closing null.
  auto parse = [&error](const kotu::testing::ConfigMachine& machine, std::vector<std::string> args) {
    args.insert(args.begin(), "kotu-remote");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    error.clear();
    return kotu_remote::ParseOptions(static_cast<int>(args.size()), argv.data(), machine.places, &error);
  };
  kotu::testing::ConfigMachine machine("kotu-remote");
  machine.User("# the laptop\nwait = 2.5\nlocal = 2001:db8::5\nprint = true\nmidi = none\nno-realtime = yes\n");
  auto o = parse(machine, {"[2001:db8::1]:1803"});
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->wait, std::chrono::milliseconds(2500));
  EXPECT_EQ(o->local, "2001:db8::5");
  // print and realtime come from the file, the latter through no-realtime = yes. script and list
  // were not mentioned and stay false.
  EXPECT_TRUE(o->print && !o->script && !o->list && !o->realtime);
  EXPECT_EQ(o->midi, MidiSystem::kNone);
  EXPECT_EQ(o->hub, "[2001:db8::1]:1803");
  // Just the options repeated here change; print still comes from the file.
  o = parse(machine, {"-w", "3", "--local=::"});  // the command line wins
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->wait, std::chrono::milliseconds(3000));
  EXPECT_EQ(o->local, "::");
  EXPECT_TRUE(o->print);
  EXPECT_EQ(o->hub, "");

  // Left in place for the parses below: were this file read too, its unknown option would turn up
  // as their error.
  machine.root.Write("user/kotu/kotu-hub.conf", "mdi = x\n");  // the hub's is not the remote's
  const struct Bad {
    std::string text;
    std::string error;  // after "FILE:"
  } bad[] = {
      {"list = true\n", "1: 'list' can only be given on the command line"},
      {"list-ports = true\n", "1: 'list-ports' can only be given on the command line"},
      {"hub = studio.local\n", "1: unknown option 'hub'"},
      {"allow = fe80::/10\n", "1: unknown option 'allow'"},  // a hub's option
      {"print = 1\n", "1: 'print' must be true, false, yes or no, not '1'"},
      {"\r\nwait = 0\r\n", "2: --wait must be a number of seconds from 0.1 to 60, not '0'"},
  };
  for (const Bad& b : bad) {
    // User writes the text and returns the file's path, with which the expected message begins.
    // Empty lines count, so the wait = 0 after a blank first line is reported at 2.
    const std::string file = machine.User(b.text);
    EXPECT_FALSE(parse(machine, {})) << b.text;
    EXPECT_EQ(error, file + ":" + b.error) << b.text;
  }
  // Named by its line also when getopt has moved the command line's
  // arguments around it (the hub's address before an option).
  const std::string file = machine.User("print = true\nwait = 99\n");
  // The -w 2 on the command line would override the file's value, yet the bad 99 is still an
  // error. An option in the file is checked even when it does not decide the result.
  EXPECT_FALSE(parse(machine, {"2001:db8::1", "--stdin", "-w", "2"}));
  EXPECT_EQ(error, file + ":2: --wait must be a number of seconds from 0.1 to 60, not '99'");
  // And an error of the command line's own is its own, after the file's
  // options.
  machine.User("print = true\n");
  // The file is good this time, so the message carries no file name and uses the spelling typed,
  // -w.
  EXPECT_FALSE(parse(machine, {"2001:db8::1", "--print", "-w", "0"}));
  EXPECT_EQ(error, "-w must be a number of seconds from 0.1 to 60, not '0'");
}

}  // namespace
}  // namespace kotu_remote
