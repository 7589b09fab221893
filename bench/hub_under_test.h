// The hub as an embedding application runs it: one KoTUCLI::KoTU component
// in this process, with a MIDI callback that does what a host's least
// callback does (count), and the remotes joined by the real handshake.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "host/kotu_cli.h"

namespace kotu::bench {

// Owns the component. Construct on the thread whose namespace the engine
// shall bind its ports in.
class HubUnderTest {
 public:
  // Initialises the component and waits until its server is bound (its
  // first status line). Throws std::runtime_error when that does not happen.
  HubUnderTest();
  ~HubUnderTest();
  HubUnderTest(const HubUnderTest&) = delete;
  HubUnderTest& operator=(const HubUnderTest&) = delete;

  KoTUCLI::KoTU& component() { return component_; }
  std::uint64_t delivered() const { return delivered_.load(); }
  // Disposes of the engine; returns how long that took, in seconds.
  double Dispose();

 private:
  KoTUCLI::KoTU component_;
  std::atomic<std::uint64_t> delivered_{0};
  std::mutex mutex_;
  std::condition_variable status_changed_;
  int status_lines_ = 0;  // guarded by mutex_
};

// Joins a remote: sends "CONNECT/KoTU" from `fd` to `hub` until `accepted()`
// says the reply came (it is polled every few milliseconds). Throws after
// ten unanswered tries.
void JoinRemote(int fd, const sockaddr_in6& hub, const std::function<bool()>& accepted);

// True once "CONNECTED/HELOHOY" can be read from `fd` (waits up to `ms`).
bool ReadAcceptance(int fd, int ms);

}  // namespace kotu::bench
