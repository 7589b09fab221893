// Network text made safe for a terminal, and the per-message lines
// formatted without the C library.
#include "engine/console.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Values of every width an int or an unsigned can have: each power of ten,
// the largest number of each width, their negatives, and both extremes.
std::vector<std::int64_t> EveryWidth(bool is_signed) {
  std::vector<std::int64_t> values = {0};
  const std::int64_t top = is_signed ? INT_MAX : UINT_MAX;
  for (std::int64_t p = 1; p <= top; p *= 10) {
    for (std::int64_t v : {p, p * 10 - 1, p + 1}) {
      if (v > top) continue;
      values.push_back(v);
      if (is_signed) values.push_back(-v);
    }
  }
  values.push_back(top);
  if (is_signed) values.push_back(INT_MIN);
  return values;
}

// What printf makes of `format` with the int or unsigned `values`.
std::string Printf(const char* format, const std::vector<std::int64_t>& v, bool is_signed) {
  char out[MAX_TRAFFIC_LINE];
  int n = -1;
  auto arg = [&](std::size_t i) { return v[i]; };
  if (is_signed) {
    auto a = [&](std::size_t i) { return static_cast<int>(arg(i)); };
    switch (v.size()) {
      case 1:
        n = std::snprintf(out, sizeof out, format, a(0));
        break;
      case 2:
        n = std::snprintf(out, sizeof out, format, a(0), a(1));
        break;
      case 3:
        n = std::snprintf(out, sizeof out, format, a(0), a(1), a(2));
        break;
    }
  } else {
    auto a = [&](std::size_t i) { return static_cast<unsigned>(arg(i)); };
    switch (v.size()) {
      case 1:
        n = std::snprintf(out, sizeof out, format, a(0));
        break;
      case 2:
        n = std::snprintf(out, sizeof out, format, a(0), a(1));
        break;
      case 3:
        n = std::snprintf(out, sizeof out, format, a(0), a(1), a(2));
        break;
    }
  }
  return n < 0 ? "(printf failed)" : std::string(out, static_cast<std::size_t>(n));
}

std::string Traffic(const char* format, const std::vector<std::int64_t>& v) {
  char out[MAX_TRAFFIC_LINE];
  std::memset(out, '#', sizeof out);
  return std::string(out, FormatTraffic(format, v.data(), out));
}

// Every conversion a per-message line may use, at every width, alone, between
// text, side by side and several to a line: byte for byte what printf makes.
TEST(TrafficLines, AreFormattedExactlyAsPrintfFormatsThem) {
  struct Shape {
    const char* format;
    bool is_signed;
    int conversions;
  } shapes[] = {
      {"%i", true, 1},
      {"%d", true, 1},
      {"%u", false, 1},
      {"Received %i bytes.\n", true, 1},
      {"Unknown: %u\n", false, 1},
      {"%i%i", true, 2},
      {"x: %u = %u\n", false, 2},
      {"(a: %i, b: %d, c: %i)\n", true, 3},
      {"%u, %u and %u", false, 3},
      {"100%% %i%%\n", true, 1},
      {"%%u %u %%", false, 1},
  };
  int compared = 0;
  for (const Shape& shape : shapes) {
    const std::vector<std::int64_t> widths = EveryWidth(shape.is_signed);
    // Each value in each position, the others a width apart from it.
    for (std::size_t i = 0; i < widths.size(); ++i) {
      std::vector<std::int64_t> v;
      for (int k = 0; k < shape.conversions; ++k) v.push_back(widths[(i + 7 * k) % widths.size()]);
      ASSERT_EQ(Traffic(shape.format, v), Printf(shape.format, v, shape.is_signed)) << shape.format << " with " << v[0];
      ++compared;
    }
  }
  EXPECT_GT(compared, 300);
}

}  // namespace
}  // namespace kotu_native
