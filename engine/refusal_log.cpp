/*
 * Rations the console lines for refusals; each window starts at a refusal, not on a clock tick.
 */
#include "engine/refusal_log.h"

namespace kotu_native {

RefusalLog::Decision RefusalLog::Refused(Clock::time_point now) {
  if (!started_ || now - window_start_ >= kWindow) {
    started_ = true;
    window_start_ = now;
    shown_in_window_ = 0;
  }
  Decision decision;
  if (shown_in_window_ < kLinesPerWindow) {
    ++shown_in_window_;
    decision.show = true;
    decision.unshown = unshown_;
    unshown_ = 0;
  } else {
    // Outlives the window: of eight refusals three land here, reported with the next window's
    // first.
    ++unshown_;
  }
  return decision;
}

}  // namespace kotu_native
