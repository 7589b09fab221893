// A bounded queue of console lines in memory and the writer thread that
// writes them, so that no thread carrying MIDI ever waits for a terminal, a
// pipe, a file or the journal. The engine prints through one of its own when
// no sink takes its lines; kotu-hub's commentary is one too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace kotu_native {

// The two outputs a line may go to.
enum class OutputStream { kOut, kErr };

// "<who>: 1,234 lines of commentary dropped: the output could not keep up\n"
std::string DroppedLinesLine(std::string_view who, std::uint64_t count);

// Lines that a LineQueue of this process holds and its output has not taken
// yet (all queues together; a line counts until the output call that writes
// it has returned). For tests, which read the output once the lines printed
// before an event are out: it is zero when they are.
std::uint64_t UnwrittenLines();

// Owns the queue and the writer thread, which starts with the first line.
// The queue holds at most `capacity` bytes (each line takes its length plus a
// small header); a line that finds no room is dropped and counted, and the
// count is written as one line (DroppedLinesLine, with `who`) where the gap
// is, as soon as the output has taken everything before it. Lines reach the
// output whole, in the order they were queued, within about 10 ms.
//
// Threads: the Write calls on any thread; Close, CloseWithin and the
// destructor on the thread that owns it. `output` runs on the writer thread
// only (and, after Close, on the writing thread) and may block for as long
// as the output does.
class LineQueue {
 public:
  // Writes `text` to `stream` and returns once it is written (or failed).
  using Output = std::function<void(OutputStream stream, std::string_view text)>;
  using Clock = std::chrono::steady_clock;

  // `drops_to` is where the dropped-lines line goes.
  LineQueue(Output output, std::size_t capacity, OutputStream drops_to, std::string who);
  // Close().
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues one line (its line end included). Never waits for the output:
  // with the queue full the line is dropped. After Close it is written
  // directly; after a CloseWithin that gave up, it is dropped.
  void Write(OutputStream stream, std::string_view text);
  // The same, but waits for room rather than dropping: for the few lines of
  // a thread that carries no MIDI and whose lines must not be lost (a last
  // line at a clean stop).
  void WriteWaiting(OutputStream stream, std::string_view text);
  // Waits for room until `deadline` at most, then drops.
  void WriteWaitingUntil(OutputStream stream, std::string_view text, Clock::time_point deadline);
  // Writes everything queued (and a last dropped-lines line, if due), then
  // ends the writer thread. Waits for the output. Once only; later lines are
  // written directly.
  void Close();
  // Close, waiting for the output at most `limit`. False when the output
  // did not take everything in that time: what it had not taken is counted
  // as dropped and the writer is left to write the count (and end) if the
  // output ever takes lines again; this object no longer waits for it.
  bool CloseWithin(std::chrono::milliseconds limit);

  // Lines dropped so far.
  std::uint64_t Dropped() const;

 private:
  struct State;
  // Shared with the writer thread, which may outlive this after CloseWithin.
  std::shared_ptr<State> state_;
  std::thread writer_;  // started by the first line (under State::mutex)
};

}  // namespace kotu_native
