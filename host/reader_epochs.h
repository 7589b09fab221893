// Lets readers use a shared object without a mutex while a writer replaces
// it: what a reader found stays valid until the reader has left.
#pragma once

#include <atomic>
#include <thread>

namespace KoTUCLI {

// Two reader counters, one per epoch. A reader counts itself in the current
// epoch for as long as it looks at what it found (a few instructions). A
// writer first takes the old object out of view, then calls
// WaitForReaders(): it opens the next epoch and waits until the readers of
// the previous one have left. Readers of the new epoch found the new object,
// so none can still hold the old one, which the writer may then release.
// Readers never wait for each other or for a writer; a writer waits only
// for readers that are already inside. Writers must not run concurrently
// with each other (the owner serialises them).
class ReaderEpochs {
 public:
  // A reader, counted for its lifetime. Not copyable.
  class Reader {
   public:
    explicit Reader(const ReaderEpochs& epochs) : epochs_(epochs) {
      for (;;) {
        epoch_ = epochs_.epoch_.load() & 1u;
        epochs_.readers_[epoch_].fetch_add(1);
        // Still the same epoch: a writer that opens the next one counts us.
        if ((epochs_.epoch_.load() & 1u) == epoch_) return;
        epochs_.readers_[epoch_].fetch_sub(1);
      }
    }
    ~Reader() { epochs_.readers_[epoch_].fetch_sub(1); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

   private:
    const ReaderEpochs& epochs_;
    unsigned epoch_ = 0;
  };

  ReaderEpochs() = default;
  ReaderEpochs(const ReaderEpochs&) = delete;
  ReaderEpochs& operator=(const ReaderEpochs&) = delete;

  // The writer, after it has taken the old object out of view.
  void WaitForReaders() {
    const unsigned previous = epoch_.fetch_add(1) & 1u;
    while (readers_[previous].load() != 0) std::this_thread::yield();
  }

 private:
  std::atomic<unsigned> epoch_{0};
  mutable std::atomic<int> readers_[2] = {0, 0};
};

}  // namespace KoTUCLI
