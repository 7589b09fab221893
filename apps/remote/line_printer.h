// --print: lines written to standard output by a thread of their own, so
// that the thread that receives MIDI never waits for a terminal or a pipe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kotu_remote {

// Owns the writing thread and the lines not yet written. Not copyable.
// Add runs on any thread and never waits for the output; when more than
// kMaxWaiting lines wait, further ones are dropped and counted, and the
// count is written (to standard error) when the printer is destroyed.
class LinePrinter {
 public:
  static constexpr std::size_t kMaxWaiting = 10000;

  LinePrinter();
  // Writes what is still waiting, then stops the thread.
  ~LinePrinter();
  LinePrinter(const LinePrinter&) = delete;
  LinePrinter& operator=(const LinePrinter&) = delete;

  void Add(std::string line);  // without its line end

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;  // guarded by mutex_
  unsigned long dropped_ = 0;        // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::thread thread_;
};

}  // namespace kotu_remote
