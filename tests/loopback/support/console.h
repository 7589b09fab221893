// The loopback tests use the suite's captured console.
#pragma once

#include "tests/support/console.h"

namespace kotu::loopback {
using testing::Console;
using testing::DiscoveryLines;
using testing::kConsoleLineEnd;
using testing::ServerLines;
using testing::SplitLines;
}  // namespace kotu::loopback
