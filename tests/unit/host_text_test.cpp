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
  struct Case {
    std::vector<std::string> names;
    std::string line;  // empty: only the bound is checked
  } cases[] = {
      {{high}, "Connected to: " + high},
      {{control, high}, "Connected to: " + control + ", " + high},
      {{separator_inside, ""}, "Connected to: a, b, "},
      {std::vector<std::string>(20, longest), ""},
      {std::vector<std::string>(5000, control), ""},
  };
  for (const auto& c : cases) {
    ConnectedLine line;
    for (const auto& name : c.names)
      if (!line.Add(name)) break;
    EXPECT_LT(line.Text().size(), STATUS_TEXT_CAPACITY) << "with its terminator, within the buffer";
    EXPECT_EQ(line.Text(), FormatConnectedLine(c.names));
    if (!c.line.empty()) {
      EXPECT_EQ(line.Text(), c.line);
    }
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
  EXPECT_EQ(FormatConnectedLine({filler, "toolong", "x"}), line.Text());

  ConnectedLine exact;
  EXPECT_TRUE(exact.Add(filler));
  EXPECT_TRUE(exact.Add("x")) << "a name that fits exactly, terminator included";
  EXPECT_EQ(exact.Text().size(), STATUS_TEXT_CAPACITY - 1);
}

}  // namespace
}  // namespace kotu_native
