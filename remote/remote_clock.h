// Where the remote endpoint's threads read the time and its connection
// thread waits for it: the steady clock, or a clock that the library's own
// tests move by hand, so that they see the schedule of the endpoint's
// requests and probes exactly rather than through sleeps. Not installed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "remote/remote_endpoint.h"

namespace KoTUCLI {

class RemoteClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~RemoteClock() = default;

  // Any thread.
  virtual TimePoint Now() = 0;
  // Waits on `changed`, with `hold` (a lock of the endpoint's mutex, which
  // every change that `done` reads is made under and notified after), until
  // `until` has come (TimePoint::max(): no limit) or `done()` holds,
  // whichever is first. The endpoint's connection thread.
  virtual void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& hold, TimePoint until,
                         const std::function<bool()>& done) = 0;
};

// The clock of every endpoint that is not given another one.
std::shared_ptr<RemoteClock> SteadyRemoteClock();

struct RemoteEndpointClock {
  // Makes `endpoint` read the time from `clock`; before Open only (false
  // once it is open). The thread that opens it.
  static bool Use(RemoteEndpoint& endpoint, std::shared_ptr<RemoteClock> clock);
};

}  // namespace KoTUCLI
