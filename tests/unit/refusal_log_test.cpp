// Which refused connection requests get a line: a few a second, then a count.
#include "engine/refusal_log.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kotu_native {
namespace {

using std::chrono::milliseconds;

TEST(RefusalLog, FiveLinesASecondThenTheCountBeforeTheNextLine) {
  struct Step {
    int at_ms;
    bool show;
    unsigned long unshown;
  } steps[] = {
      {0, true, 0},     {10, true, 0},   {20, true, 0},   {30, true, 0},
      {40, true, 0},    {50, false, 0},  {500, false, 0}, {999, false, 0},  // the window began at 0
      {1000, true, 3},                                                      // a new window: the count first
      {1001, true, 0},  {1002, true, 0}, {1003, true, 0}, {1004, true, 0},
      {1005, false, 0}, {5000, true, 1},  // long after: a fresh window
      {5001, true, 0},
  };
  RefusalLog log;
  const auto start = RefusalLog::Clock::time_point() + std::chrono::hours(1);
  for (const Step& s : steps) {
    const RefusalLog::Decision d = log.Refused(start + milliseconds(s.at_ms));
    EXPECT_EQ(d.show, s.show) << "at " << s.at_ms << " ms";
    EXPECT_EQ(d.unshown, s.unshown) << "at " << s.at_ms << " ms";
  }
}

TEST(RefusalLog, AQuietRemoteAlwaysGetsItsLine) {
  RefusalLog log;
  const auto start = RefusalLog::Clock::time_point();
  for (int i = 0; i < 20; ++i) {
    const RefusalLog::Decision d = log.Refused(start + milliseconds(300 * i));
    EXPECT_TRUE(d.show) << i;
    EXPECT_EQ(d.unshown, 0u) << i;
  }
}

}  // namespace
}  // namespace kotu_native
