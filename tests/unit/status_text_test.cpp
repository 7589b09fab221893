// The status line's text forms.
#include "engine/status_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kotu_native {
namespace {

TEST(StatusText, ListeningLine) {
  EXPECT_EQ(FormatListeningLine("studio-pc.local", 1802), "Listening on: studio-pc.local:1802");
  EXPECT_EQ(FormatListeningLine(UNKNOWN_HOST_NAME, 1811), "Listening on: unknown host:1811");
}

TEST(StatusText, ConnectedLineSeparatesNamesOnly) {
  EXPECT_EQ(FormatConnectedLine({"studio-pc"}), "Connected to: studio-pc");
  EXPECT_EQ(FormatConnectedLine({"studio-pc", "192.168.1.20", "fe80::1c2b:3aff:fe4d:5e6f"}),
            "Connected to: studio-pc, 192.168.1.20, fe80::1c2b:3aff:fe4d:5e6f");
}

TEST(StatusText, LongListIsCutAfterTheLastWholeNameThatFits) {
  // 14 bytes of prefix, then names of 45 characters: each after the first
  // costs 47 bytes with its separator.
  const std::string name(45, 'n');
  std::vector<std::string> names(400, name);
  names[0] = "first";
  const std::string line = FormatConnectedLine(names);
  EXPECT_LT(line.size() + 1, STATUS_TEXT_CAPACITY + 1);
  EXPECT_GT(line.size() + 47 + 1, STATUS_TEXT_CAPACITY) << "stopped before the buffer was full";
  EXPECT_EQ(line.compare(0, 19, "Connected to: first"), 0);
  EXPECT_EQ(line.substr(line.size() - 45), name) << "ends with a whole name";
  EXPECT_NE(line.substr(line.size() - 2), ", ");
}

// The line and its terminator fit 16384 bytes: a line of 16383 characters is
// kept, one of 16384 is not. "Connected to: " is 14 characters, "a, " 3 more.
struct FitCase {
  const char* what;
  std::vector<std::string> names;
  std::string line;
  std::size_t length;  // of `line`, worked out by hand
};

std::vector<FitCase> FitCases() {
  return {
      {"one name, 16383 characters", {std::string(16369, 'z')}, "Connected to: " + std::string(16369, 'z'), 16383},
      {"one name, 16384 characters", {std::string(16370, 'z')}, "Connected to: ", 14},
      {"one name too long, then a short one", {std::string(16370, 'z'), "b"}, "Connected to: ", 14},
      {"second name, 16383 characters",
       {"a", std::string(16366, 'y')},
       "Connected to: a, " + std::string(16366, 'y'),
       16383},
      {"second name, 16384 characters", {"a", std::string(16367, 'y')}, "Connected to: a", 15},
      {"third name of two letters at 16384",
       {std::string(16366, 'f'), "xy", "z"},
       "Connected to: " + std::string(16366, 'f'),
       16380},
      {"third name of one letter at 16383",
       {std::string(16366, 'f'), "x"},
       "Connected to: " + std::string(16366, 'f') + ", x",
       16383},
  };
}

TEST(StatusText, ExactFitKeepsTheTerminatorsByte) {
  for (const auto& c : FitCases()) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.line.size(), c.length) << "the case itself";
    EXPECT_EQ(FormatConnectedLine(c.names), c.line);
    // The engine's form, one name at a time: the first name that does not
    // fit ends the list.
    ConnectedLine line;
    for (const auto& name : c.names)
      if (!line.Add(name)) break;
    EXPECT_EQ(line.Text(), c.line);
    // Each line here is either full or was cut: no name is taken after it.
    EXPECT_FALSE(line.Add("q"));
  }
}

TEST(StatusText, ShownAddressDropsTheMappedPrefix) {
  EXPECT_EQ(ShownAddressText("::ffff:192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(ShownAddressText("fe80::1"), "fe80::1");
  EXPECT_EQ(ShownAddressText("2001:db8::ffff:1"), "2001:db8::ffff:1");
}

}  // namespace
}  // namespace kotu_native
