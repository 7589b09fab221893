// How many refused connection requests get a console line of their own, so
// that a flood of requests cannot flood the log.
#pragma once

#include <chrono>

namespace kotu_native {

// Counts refusals in windows of one second: the first kLinesPerWindow of a
// window are shown, the rest only counted; the count is shown before the
// next line that is shown. The clock is passed in, so tests can drive it.
// Not synchronised: the server thread owns it.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLinesPerWindow = 5;
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);

  struct Decision {
    bool show = false;          // this refusal gets its line
    unsigned long unshown = 0;  // refusals not shown since the last line (say so first)
  };

  // One refusal at `now`.
  Decision Refused(Clock::time_point now);

 private:
  bool started_ = false;
  Clock::time_point window_start_{};
  int shown_in_window_ = 0;
  unsigned long unshown_ = 0;
};

}  // namespace kotu_native
