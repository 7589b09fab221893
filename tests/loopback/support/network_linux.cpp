// The test's network on Linux: a network namespace of its own.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/loopback/support/network.h"

namespace kotu::loopback {

namespace {

constexpr const char* kMulticastSource = "fe80::1802";

// Run by a shell, which inherits the calling thread's namespace. The address
// on kotu0 is usable at once (no duplicate address detection), and is its
// only one.
constexpr const char* kLinks =
    "ip link set lo up"
    " && ip link add kotu0 type veth peer name kotu1"
    " && echo 1 > /proc/sys/net/ipv6/conf/kotu1/disable_ipv6"
    " && ip link set kotu0 addrgenmode none"
    " && ip link set kotu1 up"
    " && ip link set kotu0 up"
    " && ip -6 addr add fe80::1802/64 dev kotu0 nodad";

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

TestNetwork::TestNetwork() {
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) {
    unavailable_ = Failed("open /proc/thread-self/ns/net");
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    unavailable_ = Failed(
        "the test binds the protocol's fixed ports in a network namespace of its own, which needs root (run the "
        "suite as root, as CI does); unshare(CLONE_NEWNET)");
    close(home_);
    home_ = -1;
    return;
  }
  if (std::system(kLinks) != 0)
    unavailable_ = std::string("could not set up the links of the test's namespace (needs iproute2): ") + kLinks;
}

TestNetwork::~TestNetwork() {
  if (home_ < 0) return;
  // Back to where the thread came from, which it may always enter again.
  setns(home_, CLONE_NEWNET);
  close(home_);
}

std::optional<std::string> TestNetwork::MulticastSource(std::string& why_not) const {
  if (!unavailable_.empty()) {
    why_not = unavailable_;
    return std::nullopt;
  }
  return kMulticastSource;
}

}  // namespace kotu::loopback
