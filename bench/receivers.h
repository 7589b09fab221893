// The receiving remotes: one socket per remote (each in its own namespace,
// bound to port 1802), read by a few threads that count what arrives and
// histogram how late it arrived.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/latency_histogram.h"
#include "bench/probe.h"

namespace kotu::bench {

// What a run delivered to the first `active` receivers.
struct Delivery {
  std::uint64_t slowest = 0;    // datagrams received by the receiver that got fewest
  std::uint64_t total = 0;      // datagrams received by all of them together
  std::uint64_t unmatched = 0;  // host messages whose send time had already been overwritten
  LatencyHistogram latency;     // every receiver's datagrams together
};

// Owns the sockets (closes them) and the reader threads. Threads block in
// epoll_wait without a timeout outside runs, so an idle set costs no CPU. BeginRun and
// Collect are called by one controlling thread.
class Receivers {
 public:
  enum class Kind { kProbe, kHost };

  // `fds` are bound sockets with SO_TIMESTAMPNS on; `threads` readers share them.
  Receivers(std::vector<int> fds, int threads);
  ~Receivers();
  Receivers(const Receivers&) = delete;
  Receivers& operator=(const Receivers&) = delete;

  std::size_t size() const { return sockets_.size(); }
  // The readers run SCHED_FIFO at `priority`: remotes are machines of their
  // own, which a load on the hub's machine does not slow. False if refused.
  bool RunRealtime(int priority);
  int fd(std::size_t i) const { return sockets_[i].fd; }
  // Control packets (a first byte of 0) that receiver i has seen so far.
  std::uint64_t ControlPackets(std::size_t i) const { return sockets_[i].control.load(); }

  // Starts counting a new run: probes of `run`, or host messages whose send
  // times are in `ring` (kHostRingSize slots).
  void BeginRun(Kind kind, std::uint32_t run, const std::atomic<std::uint64_t>* ring = nullptr);
  // Waits until each of the first `active` receivers has `expected`
  // datagrams of the run (for a room: `expected` less what it sent itself,
  // per_receiver_less[i]), or none arrived for `quiet`, or `limit` passed.
  void AwaitDrain(std::size_t active, std::uint64_t expected, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds limit, const std::uint64_t* per_receiver_less = nullptr) const;
  Delivery Collect(std::size_t active);

 private:
  struct Socket {
    int fd = -1;
    std::atomic<std::uint64_t> received{0};  // datagrams of the current run
    std::atomic<std::uint64_t> control{0};
  };
  struct Reader {
    std::thread thread;
    std::mutex mutex;             // held while a batch is counted; Collect takes it
    LatencyHistogram latency;     // guarded by mutex
    std::uint64_t unmatched = 0;  // guarded by mutex
  };
  void Read(Reader& reader, std::vector<std::size_t> mine);
  void Count(Reader& reader, Socket& s, const std::uint8_t* data, mmsghdr* msgs, int got);

  std::vector<Socket> sockets_;
  std::vector<std::unique_ptr<Reader>> readers_;
  int wake_ = -1;  // eventfd: wakes blocked readers to end
  std::atomic<bool> stopping_{false};
  // Between BeginRun and Collect the readers look every half millisecond;
  // otherwise they block until a datagram comes.
  std::atomic<bool> polling_{false};
  std::atomic<Kind> kind_{Kind::kProbe};
  std::atomic<std::uint32_t> run_{0};
  std::atomic<const std::atomic<std::uint64_t>*> ring_{nullptr};
};

}  // namespace kotu::bench
