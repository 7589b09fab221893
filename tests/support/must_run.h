// Whether a test that cannot run here may skip. On a developer's machine a
// test that lacks what it needs (root for its network namespaces, a tool)
// skips with a message saying why; in CI, or when the run is told so, it
// fails instead, so that a suite that ran nothing cannot pass.
//
// The run must not skip when KOTU_NO_SKIP is set (to anything but "" or "0")
// or when CI is "true" (as CI services set it). scripts/lib.sh's
// kotu_no_skip applies the same rule for the script tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kotu::testing {

inline bool SkipsForbidden() {
  const char* no_skip = std::getenv("KOTU_NO_SKIP");
  if (no_skip != nullptr && *no_skip != '\0' && std::strcmp(no_skip, "0") != 0) return true;
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace kotu::testing

// Skips the test with `why`, or fails it with `why` where skipping is
// forbidden. Returns from the calling function either way.
#define KOTU_SKIP_OR_FAIL(why)                                                               \
  do {                                                                                       \
    if (::kotu::testing::SkipsForbidden()) {                                                 \
      FAIL() << (why) << " (this run must not skip a test: KOTU_NO_SKIP or CI=true is set)"; \
    }                                                                                        \
    GTEST_SKIP() << (why);                                                                   \
  } while (0)
