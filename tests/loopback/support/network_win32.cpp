// The test's network on Windows: the machine's own.
#include <cstdlib>

#include "tests/loopback/support/network.h"

namespace kotu::loopback {

TestNetwork::TestNetwork() = default;
TestNetwork::~TestNetwork() = default;

std::optional<std::string> TestNetwork::MulticastSource(std::string& why_not) const {
  const char* source = std::getenv("KOTU_TEST_MULTICAST_SOURCE");
  // Only an unset variable counts as having no link. A value that is set goes back as it stands,
  // without a check that it is an address, and why_not is then left untouched.
  if (source == nullptr) {
    why_not =
        "a probe to ff02::1 leaves this machine unless the test runs in a network of its own: run it through "
        "cmake/toolchains/kotu-wine-ctest.sh, which makes one and sets KOTU_TEST_MULTICAST_SOURCE";
    return std::nullopt;
  }
  return std::string(source);
}

}  // namespace kotu::loopback
