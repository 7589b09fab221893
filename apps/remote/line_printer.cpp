/*
 * Add queues lines under the mutex and Run, on the printer's own thread, takes them out one by one
 * and writes them. The destructor lets Run empty the queue before joining it.
 */
#include "apps/remote/line_printer.h"

#include <cstdio>

#include "apps/hub/program.h"

namespace kotu_remote {

LinePrinter::LinePrinter() {
  thread_ = std::thread([this] { Run(); });
}

LinePrinter::~LinePrinter() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  if (dropped_ != 0) {
    const std::string line =
        kotu_hub::Said(std::to_string(dropped_) + " MIDI lines not printed: the output did not keep up\n");
    std::fputs(line.c_str(), stderr);
  }
}

void LinePrinter::Add(std::string line) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The line being written has already left the queue and does not count here.
    if (waiting_.size() >= kMaxWaiting) {
      ++dropped_;
      return;
    }
    waiting_.push_back(std::move(line));
  }
  changed_.notify_one();
}

void LinePrinter::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and all written
    std::string line = std::move(waiting_.front()) + "\n";
    waiting_.pop_front();
    // Unlocked for the write, so a stalled output holds up this thread and not Add.
    hold.unlock();
    std::fputs(line.c_str(), stdout);  // one write a line: stdout is line-buffered
    hold.lock();
  }
}

}  // namespace kotu_remote
