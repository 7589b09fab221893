// The network a loopback test runs in.
#pragma once

#include <optional>
#include <string>

namespace kotu::loopback {

// The network of one test, for the test's lifetime.
//
// On Linux it is a network namespace of the test's own: the constructor
// moves the calling thread into a fresh one, so that the threads it starts
// afterwards (the engine's) and the sockets they and the test open all meet
// there, and the protocol's fixed ports are free whatever else runs on the
// machine. Its links are those kotu-wine-ctest.sh gives the Windows tests:
// lo, up, and a veth pair, kotu0 at fe80::1802 and its peer kotu1 without
// IPv6, which only gives kotu0 its carrier. kotu0 is thus the one interface
// with the multicast route, which the discovery responder needs to join
// ff02::1, and nothing sent on it reaches another machine. Making the
// namespace needs root (CAP_SYS_ADMIN) and iproute2; without them,
// Unavailable() says so. The destructor moves the thread back; the
// namespace goes with the last socket in it.
//
// Windows has no namespaces, so there the test uses the machine's own
// network and Unavailable() is empty: CTest runs the tests that bind the
// fixed ports one at a time, and under wine kotu-wine-ctest.sh gives the
// whole run a network namespace of its own.
//
// Belongs to the thread that made it: not copyable, not movable.
class TestNetwork {
 public:
  TestNetwork();
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // Why the test cannot have the network described above; empty when it has.
  const std::string& Unavailable() const { return unavailable_; }

  // The source address of a probe to the all-nodes group ff02::1 on a link
  // that reaches no other machine: that of the one interface with IPv6 and
  // thus with the multicast route. Nothing, with the reason in `why_not`,
  // where there is no such link. On Linux it is kotu0's; on Windows that of
  // the link kotu-wine-ctest.sh makes, passed in the environment as
  // KOTU_TEST_MULTICAST_SOURCE.
  std::optional<std::string> MulticastSource(std::string& why_not) const;

 private:
  std::string unavailable_;
  int home_ = -1;  // Linux: the namespace the thread came from, to go back to
};

}  // namespace kotu::loopback
