// kotu-hub's output: every line the hub prints goes through a bounded queue
// in memory to a writer thread of its own, so that no thread carrying MIDI
// ever waits for a terminal, a pipe, a file or the journal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kotu_hub {

// How much commentary kotu-hub shows (--log).
enum class LogLevel {
  kAll,     // every line
  kEvents,  // all but the lines printed for every message
  kNone,    // no commentary; error lines still shown
};

// The two outputs a line may go to.
enum class OutputStream { kOut, kErr };

// "kotu-hub: 1,234 lines of commentary dropped: the output could not keep up\n"
std::string DroppedLinesLine(std::uint64_t count);

// Owns the queue and the writer thread. The queue holds at most `capacity`
// bytes (each line takes its length plus a small header); a line that finds
// no room is dropped and counted, and the count is written as one line
// (DroppedLinesLine) where the gap is, as soon as the output has taken
// everything before it. Lines reach the output in the order they were
// queued, within about 10 ms.
//
// Threads: Write and WriteWaiting on any thread; Close and the destructor on
// the thread that owns it. `output` runs on the writer thread only and may
// block for as long as the output does.
class Commentary {
 public:
  // Writes `text` to `stream` and returns once it is written (or failed).
  using Output = std::function<void(OutputStream stream, std::string_view text)>;
  // The default output: standard output and standard error, through the C
  // library, flushed after every batch.
  static Output StandardStreams();

  static constexpr std::size_t kDefaultCapacity = 256 * 1024;  // a few seconds of busy commentary

  // `drops_to` is where the dropped-lines line goes.
  explicit Commentary(Output output = StandardStreams(), std::size_t capacity = kDefaultCapacity,
                      OutputStream drops_to = OutputStream::kOut);
  ~Commentary();
  Commentary(const Commentary&) = delete;
  Commentary& operator=(const Commentary&) = delete;

  // Queues one line (its line end included). Never waits for the output:
  // with the queue full the line is dropped. After Close it is written
  // directly.
  void Write(OutputStream stream, std::string_view text);
  // The same, but waits for room rather than dropping: for the few lines of
  // a thread that carries no MIDI and whose lines must not be lost (the
  // hub's last line at a clean stop).
  void WriteWaiting(OutputStream stream, std::string_view text);
  // Writes everything queued (and a last dropped-lines line, if due), then
  // ends the writer thread. Waits for the output. Once only; later lines are
  // written directly.
  void Close();

  // Lines dropped so far.
  std::uint64_t Dropped() const;

 private:
  struct Header;
  bool Put(OutputStream stream, std::string_view text, bool wait);
  void CopyIn(std::uint64_t at, const void* data, std::size_t size);
  void CopyOut(std::uint64_t at, void* data, std::size_t size) const;
  void Run();
  void WriteRecords(std::uint64_t from, std::uint64_t to);

  const Output output_;
  const OutputStream drops_to_;
  std::vector<char> ring_;  // capacity bytes; records between head_ and tail_
  std::string scratch_;     // the writer thread's: a record that wraps around

  mutable std::mutex mutex_;
  std::condition_variable work_;     // the writer: lines queued, or closing
  std::condition_variable room_;     // WriteWaiting: the writer made room
  std::uint64_t head_ = 0;           // guarded by mutex_: first byte not yet written
  std::uint64_t tail_ = 0;           // guarded by mutex_: end of the queued records
  std::uint64_t dropped_now_ = 0;    // guarded by mutex_: dropped since the last report
  std::uint64_t dropped_total_ = 0;  // guarded by mutex_
  bool writer_idle_ = false;         // guarded by mutex_: waiting for work without a timeout
  bool closing_ = false;             // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_: the writer has ended
  std::mutex direct_;                // after Close: one direct write at a time
  std::thread writer_;
};

}  // namespace kotu_hub
