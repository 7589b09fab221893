// Standard input, read on a thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace kotu_hub {

// Owns the reading thread and whatever wakes it. Not copyable.
//
// Threads: construction and destruction on the main thread; `take` on the
// reading thread.
class StdinReader {
 public:
  // Called with each piece of the input as it arrives (`size` > 0), and
  // once with `size` 0 at its end; after that, or after a read error (which
  // is reported on standard error), nothing more.
  using Take = std::function<void(const char* data, std::size_t size)>;

  // Starts reading.
  explicit StdinReader(Take take);
  // Stops reading: `take` is not called once this returns.
  ~StdinReader();
  StdinReader(const StdinReader&) = delete;
  StdinReader& operator=(const StdinReader&) = delete;

 private:
  struct Impl;  // the platform's
  std::unique_ptr<Impl> impl_;
};

}  // namespace kotu_hub
