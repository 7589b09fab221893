// Network text made safe for a terminal.
#include "engine/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kotu_native {
namespace {

TEST(EscapeText, PrintableAsciiStaysOtherBytesAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"CONNECT/KoTU", "CONNECT/KoTU"},
      {"PING/KoTU\n", "PING/KoTU\\x0a"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      {std::string("a\x7f b\x01", 5), "a\\x7f b\\x01"},
      {" ~", " ~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeText(c.in), c.out);
}

TEST(EscapeBytes, NeverWritesPastItsBuffer) {
  const std::uint8_t data[] = {'a', 0x1b, 'b', 'c'};
  char out[8];
  std::memset(out, '#', sizeof out);
  // Room for "a" and the terminator only: the escape does not fit.
  EXPECT_EQ(EscapeBytes(data, sizeof data, out, 5), 1u);
  EXPECT_STREQ(out, "a");
  EXPECT_EQ(out[5], '#');

  char whole[4 * sizeof data + 1];
  EXPECT_EQ(EscapeBytes(data, sizeof data, whole, sizeof whole), 7u);
  EXPECT_STREQ(whole, "a\\x1bbc");
}

}  // namespace
}  // namespace kotu_native
