// What reaches the host from the network, without sockets: the remotes'
// names in the status line arrive unchanged (bytes above 0x7F and control
// characters included, for the host to convert) but bounded, and the line is
// built one name at a time, so that names after the cut are never looked up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/status_text.h"

namespace kotu_native {
namespace {

TEST(ConnectedLine, HostileNamesArriveUnchangedAndTheLineStaysBounded) {
  const std::string high = "caf\xc3\xa9-\xff\x80";
  const std::string control = std::string("ph\x01one\x1b[2J\x7f", 11);
  const std::string separator_inside = "a, b";
  const std::string longest(1024, 'x');  // a reverse name's most
  // 15 names of 1024 characters take 14 + 1024 + 14 * 1026 = 15402 bytes;
  // a 16th would need 1026 more, beyond 16383.
  std::string fifteen_long = "Connected to: " + longest;
  for (int i = 1; i < 15; ++i) fifteen_long += ", " + longest;
  // Names of 11 bytes: the line holds 1259 of them, 14 + 11 + 1258 * 13 =
  // 16379 bytes; a 1260th would reach 16392.
  std::string many_controls = "Connected to: " + control;
  for (int i = 1; i < 1259; ++i) many_controls += ", " + control;
  struct Case {
    std::vector<std::string> names;
    std::string line;
    std::size_t length;
  } cases[] = {
      {{high}, "Connected to: " + high, 22},
      {{control, high}, "Connected to: " + control + ", " + high, 35},
      {{separator_inside, ""}, "Connected to: a, b, ", 20},
      {std::vector<std::string>(20, longest), fifteen_long, 15402},
      {std::vector<std::string>(5000, control), many_controls, 16379},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.line.size(), c.length) << "the case itself";
    ConnectedLine line;
    for (const auto& name : c.names)
      if (!line.Add(name)) break;
    EXPECT_EQ(line.Text(), c.line);
    EXPECT_EQ(FormatConnectedLine(c.names), c.line);
  }
}

TEST(ConnectedLine, TakesNoNameAfterTheFirstThatDoesNotFit) {
  ConnectedLine line;
  const std::string filler(STATUS_TEXT_CAPACITY - 14 - 1 - 3, 'f');  // leaves room for 3 bytes
  EXPECT_TRUE(line.Add(filler));
  EXPECT_FALSE(line.Add("toolong"));
  // "x" would fit with its separator, but the list was cut before it: the
  // line must not name a remote while skipping one listed before it.
  EXPECT_FALSE(line.Add("x"));
  EXPECT_EQ(line.Text(), "Connected to: " + filler);
  EXPECT_EQ(FormatConnectedLine({filler, "toolong", "x"}), "Connected to: " + filler);

  ConnectedLine exact;
  EXPECT_TRUE(exact.Add(filler));
  EXPECT_TRUE(exact.Add("x")) << "a name that fits exactly, terminator included";
  EXPECT_EQ(exact.Text().size(), STATUS_TEXT_CAPACITY - 1);
}

}  // namespace
}  // namespace kotu_native
