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

  // A list that fits exactly is kept whole.
  std::vector<std::string> exact{std::string(STATUS_TEXT_CAPACITY - 15, 'x')};
  EXPECT_EQ(FormatConnectedLine(exact).size(), STATUS_TEXT_CAPACITY - 1);
}

TEST(StatusText, ShownAddressDropsTheMappedPrefix) {
  EXPECT_EQ(ShownAddressText("::ffff:192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(ShownAddressText("fe80::1"), "fe80::1");
  EXPECT_EQ(ShownAddressText("2001:db8::ffff:1"), "2001:db8::ffff:1");
}

}  // namespace
}  // namespace kotu_native
