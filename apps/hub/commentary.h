// kotu-hub's output: every line the hub prints goes through a bounded queue
// in memory to a writer thread of its own, so that no thread carrying MIDI
// ever waits for a terminal, a pipe, a file or the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/line_queue.h"

namespace kotu_hub {

// How much commentary kotu-hub shows (--log).
enum class LogLevel {
  kAll,     // every line
  kEvents,  // all but the lines printed for every message
  kNone,    // no commentary; error lines still shown
};

// The two outputs a line may go to.
using OutputStream = kotu_native::OutputStream;

// "kotu-hub: 1,234 lines of commentary dropped: the output could not keep up\n"
std::string DroppedLinesLine(std::uint64_t count);

// kotu-hub's output queue: the library's line queue (engine/line_queue.h),
// whose dropped-lines line says "kotu-hub", writing to standard output and
// standard error by default. Lines reach the output in the order they were
// queued, within about 10 ms.
class Commentary : public kotu_native::LineQueue {
 public:
  // The default output: standard output and standard error, through the C
  // library, flushed after every batch.
  static Output StandardStreams();

  static constexpr std::size_t kDefaultCapacity = 256 * 1024;  // a few seconds of busy commentary

  // `drops_to` is where the dropped-lines line goes.
  explicit Commentary(Output output = StandardStreams(), std::size_t capacity = kDefaultCapacity,
                      OutputStream drops_to = OutputStream::kOut);
};

}  // namespace kotu_hub
