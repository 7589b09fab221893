/*
 * Reads the receiving sockets on a few threads and turns what arrives into per-socket counts and
 * one latency histogram per thread. The controlling thread calls BeginRun before the first message
 * is sent, then AwaitDrain, then Collect. Read pulls batches off its own sockets and hands each to
 * Count, which finds a datagram's send time in the probe itself or in the host ring. Atomics carry
 * the run's settings and the counts, while each reader's mutex guards its histogram against the
 * reset and the merge.
 */
#include "bench/receivers.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kotu::bench {

namespace {
constexpr unsigned kBatch = 64;
constexpr std::size_t kSlot = 64;  // probes are 23 bytes; longer datagrams are cut, and not ours
}  // namespace

// The sockets are dealt out round robin: with 5 of them and 2 threads, reader 0 gets 0, 2, 4 and
// reader 1 gets 1, 3. Without sockets no thread starts. sockets_ is sized once, because its
// atomics cannot be moved.
Receivers::Receivers(std::vector<int> fds, int threads) : sockets_(fds.size()) {
  for (std::size_t i = 0; i < fds.size(); ++i) sockets_[i].fd = fds[i];
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) throw std::runtime_error("eventfd");
  if (threads < 1) threads = 1;
  if (static_cast<std::size_t>(threads) > fds.size()) threads = static_cast<int>(fds.size());
  for (int t = 0; t < threads; ++t) {
    std::vector<std::size_t> mine;
    for (std::size_t i = static_cast<std::size_t>(t); i < fds.size(); i += static_cast<std::size_t>(threads))
      mine.push_back(i);
    // On the heap, so the reference the thread captures stays valid when readers_ reallocates.
    readers_.push_back(std::make_unique<Reader>());
    Reader& r = *readers_.back();
    r.thread = std::thread([this, &r, mine] { Read(r, mine); });
  }
}

Receivers::~Receivers() {
  stopping_.store(true);
  std::uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable and this one write wakes every blocked reader.
  // stopping_ is set before it, and the sockets are closed only after the joins, when no reader
  // can still use them.
  if (write(wake_, &one, sizeof one) != sizeof one) std::perror("eventfd write");
  for (auto& r : readers_) r->thread.join();
  for (auto& s : sockets_) close(s.fd);
  close(wake_);
}

bool Receivers::RunRealtime(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  bool all = true;
  // The call stands left of &&, so one refusal does not keep the remaining threads from being
  // tried.
  for (auto& r : readers_) all = pthread_setschedparam(r->thread.native_handle(), SCHED_FIFO, &param) == 0 && all;
  return all;
}

void Receivers::BeginRun(Kind kind, std::uint32_t run, const std::atomic<std::uint64_t>* ring) {
  // The run is named first: a batch counted after its reader's reset below
  // already sees it, one counted before is wiped by the reset.
  kind_.store(kind);
  ring_.store(ring);
  run_.store(run);
  for (auto& r : readers_) {
    std::lock_guard<std::mutex> hold(r->mutex);
    r->latency.Reset();
    r->unmatched = 0;
  }
  for (auto& s : sockets_) s.received.store(0);
  // A reader already blocked in epoll_wait notices this only when its next datagram wakes it.
  polling_.store(true);
}

void Receivers::AwaitDrain(std::size_t active, std::uint64_t expected, std::chrono::milliseconds quiet,
                           std::chrono::milliseconds limit, const std::uint64_t* per_receiver_less) const {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  auto total = [&] {
    std::uint64_t sum = 0;
    bool all = true;
    for (std::size_t i = 0; i < active; ++i) {
      const std::uint64_t n = sockets_[i].received.load();
      sum += n;
      // per_receiver_less[i] must not exceed expected, as the subtraction is unsigned. With
      // expected 1000 and 100 sent by itself, receiver i is done at 900.
      all = all && n >= expected - (per_receiver_less ? per_receiver_less[i] : 0);
    }
    return std::pair{sum, all};
  };
  auto last = total();
  auto last_change = Clock::now();
  while (!last.second && Clock::now() < end && Clock::now() - last_change < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto now = total();
    if (now.first != last.first) last_change = Clock::now();
    last = now;
  }
}

Delivery Receivers::Collect(std::size_t active) {
  polling_.store(false);
  Delivery d;
  d.slowest = active ? UINT64_MAX : 0;
  for (std::size_t i = 0; i < active; ++i) {
    const std::uint64_t n = sockets_[i].received.load();
    d.slowest = std::min(d.slowest, n);
    d.total += n;
  }
  for (auto& r : readers_) {
    std::lock_guard<std::mutex> hold(r->mutex);
    d.latency.Merge(r->latency);
    d.unmatched += r->unmatched;
  }
  return d;
}

void Receivers::Read(Reader& reader, std::vector<std::size_t> mine) {
  pthread_setname_np(pthread_self(), "bench-rx");
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = UINT64_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, wake_, &ev);
  for (std::size_t i : mine) {
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, sockets_[i].fd, &ev);
  }

  // Everything a batch needs, allocated once.
  std::vector<std::uint8_t> data(kBatch * kSlot);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(timespec)) + 64;
  std::vector<std::uint8_t> control(kBatch * kControl);
  std::vector<epoll_event> ready(mine.size() + 1);

  for (;;) {
    if (polling_.load()) {
      // During a run: collect every half millisecond instead of being woken
      // per datagram. The arrival stamps are the kernel's, so reading late
      // changes no figure, and the relay under test never pays for waking a
      // receiver, which remotes on other machines would not cost it either.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    } else {
      const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
      if (n < 0 && errno != EINTR) break;
    }
    if (stopping_.load()) break;
    for (std::size_t i : mine) {
      Socket& s = sockets_[i];
      for (;;) {
        // recvmmsg overwrites msg_controllen with the length used, so the headers are rebuilt for
        // each call; a leftover short length could cut off the next time stamp.
        for (unsigned m = 0; m < kBatch; ++m) {
          iov[m] = {data.data() + m * kSlot, kSlot};
          msgs[m].msg_hdr = {};
          msgs[m].msg_hdr.msg_iov = &iov[m];
          msgs[m].msg_hdr.msg_iovlen = 1;
          msgs[m].msg_hdr.msg_control = control.data() + m * kControl;
          msgs[m].msg_hdr.msg_controllen = kControl;
        }
        const int got = recvmmsg(s.fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        Count(reader, s, data.data(), msgs.data(), got);
        // A batch that is not full means the queue ran empty, so a further call is saved.
        if (static_cast<unsigned>(got) < kBatch) break;
      }
    }
  }
  close(ep);
}

// The run's settings are read under the reader's mutex, so BeginRun's reset falls between two
// batches and never inside one. Packets of another run or shape are skipped without being counted.
void Receivers::Count(Reader& reader, Socket& s, const std::uint8_t* data, mmsghdr* msgs, int got) {
  std::uint64_t counted = 0;
  {
    std::lock_guard<std::mutex> hold(reader.mutex);
    const Kind kind = kind_.load();
    const std::uint32_t run = run_.load();
    const std::atomic<std::uint64_t>* ring = ring_.load();
    for (int m = 0; m < got; ++m) {
      const std::uint8_t* p = data + static_cast<std::size_t>(m) * kSlot;
      const std::size_t len = msgs[m].msg_len;
      if (len > 0 && p[0] == 0) {
        s.control.fetch_add(1);
        continue;
      }
      std::uint64_t arrived = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr); c; c = CMSG_NXTHDR(&msgs[m].msg_hdr, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t;
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          arrived = static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
        }
      }
      std::uint64_t sent = 0;
      if (kind == Kind::kProbe) {
        Probe probe;
        if (!DecodeProbe(p, len, probe) || probe.run != run) continue;
        sent = probe.sent_ns;
      } else {
        const long slot = DecodeHostMessage(p, len);
        if (slot < 0 || ring == nullptr) continue;
        sent = ring[slot].load(std::memory_order_relaxed);
        // Sequence numbers 5 and 262149 share slot 5, so a slow message may find the send time of
        // its successor. It was still delivered and counts as received, but it adds no latency
        // sample.
        if (sent == 0 || sent > arrived) {
          ++reader.unmatched;  // the slot already holds a later message's time
          ++counted;
          continue;
        }
      }
      ++counted;
      // Clamped to 0, since a wrapped unsigned difference would become the histogram's maximum.
      reader.latency.Add(arrived > sent ? arrived - sent : 0);
    }
  }
  if (counted) s.received.fetch_add(counted);
}

}  // namespace kotu::bench
