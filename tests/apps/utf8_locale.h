// A fixture for the tests of text whose width on a terminal counts: widths
// come from the locale on POSIX (wcwidth), from kotu-hub's own table on
// Windows. The test runs in C.UTF-8 and leaves the locale "C".
#pragma once

#include <gtest/gtest.h>

#include <clocale>

#include "tests/support/must_run.h"

namespace kotu_hub {

class Utf8LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) KOTU_SKIP_OR_FAIL("no C.UTF-8 locale");
#endif
  }
  void TearDown() override { std::setlocale(LC_CTYPE, "C"); }
};

}  // namespace kotu_hub
