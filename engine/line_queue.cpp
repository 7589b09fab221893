#include "engine/line_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine/engine_thread.h"
#include "engine/realtime.h"

namespace kotu_native {

namespace {

// How long the writer collects lines after a write before the next one (or,
// with none coming, before it sleeps until the next line): under a steady
// stream it writes this often, and the printing threads need not wake it.
constexpr auto kLinger = std::chrono::milliseconds(10);
// The writer hands the output at most this much at once.
constexpr std::size_t kBatch = 64 * 1024;
// A writer with nothing to write for this long ends; the next line starts
// another, so that an idle engine runs no thread for its console.
constexpr auto kIdleEnd = std::chrono::seconds(1);
// An output that has not returned from a write for this long is stalled: a
// line that finds the queue full is then dropped rather than waiting. Nor
// does a line wait longer than kLongestWait for room, whatever the reason.
constexpr auto kStalled = std::chrono::milliseconds(100);
constexpr auto kLongestWait = std::chrono::seconds(1);

enum RecordKind : std::uint8_t { kLine = 0, kDropped = 1 };

// One queued record: a line of `size` bytes, or a count of dropped lines
// (8 bytes).
struct Header {
  std::uint32_t size;
  std::uint8_t stream;
  std::uint8_t kind;
  std::uint16_t unused;
};
constexpr std::size_t kMarker = sizeof(Header) + sizeof(std::uint64_t);

// UnwrittenLines(): a count only, shared by every queue of the process.
std::atomic<std::uint64_t> g_unwritten{0};

}  // namespace

std::uint64_t UnwrittenLines() { return g_unwritten.load(); }

std::string DroppedLinesLine(std::string_view who, std::uint64_t count) {
  std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return std::string(who) + ": " + grouped + " lines of commentary dropped: the output could not keep up\n";
}

// Everything the writer thread uses; owned by the queue and the writer
// together.
struct LineQueue::State {
  State(Output o, std::size_t c, OutputStream d, std::string w)
      : output(std::move(o)), capacity(c), drops_to(d), who(std::move(w)) {}

  void CopyIn(std::uint64_t at, const void* data, std::size_t size) {
    const std::size_t start = static_cast<std::size_t>(at % ring_size);
    const std::size_t first = std::min(size, ring_size - start);
    std::memcpy(ring.get() + start, data, first);
    std::memcpy(ring.get(), static_cast<const char*>(data) + first, size - first);
  }
  void CopyOut(std::uint64_t at, void* data, std::size_t size) const {
    const std::size_t start = static_cast<std::size_t>(at % ring_size);
    const std::size_t first = std::min(size, ring_size - start);
    std::memcpy(data, ring.get() + start, first);
    std::memcpy(static_cast<char*>(data) + first, ring.get(), size - first);
  }
  std::size_t Fill() const { return static_cast<std::size_t>(tail.load() - head.load()); }
  std::size_t Room() const { return ring_size - static_cast<std::size_t>(tail.load() - head.load()); }
  void Run();
  void WriteRecords(std::uint64_t from, std::uint64_t to);
  // The lines queued in the records [from, to), and the lines that the
  // dropped-lines records among them count.
  std::pair<std::uint64_t, std::uint64_t> LinesIn(std::uint64_t from, std::uint64_t to) const;
  void WriteDirectly(OutputStream stream, std::string_view text) {
    std::lock_guard<std::mutex> one_at_a_time(direct);
    output(stream, text);
  }

  const Output output;
  const std::size_t capacity;
  const OutputStream drops_to;
  const std::string who;
  // `capacity` bytes once started, not cleared (the pages come as they are
  // used); records between head and tail.
  std::unique_ptr<char[]> ring;
  std::size_t ring_size = 0;
  std::string scratch;  // the writer thread's: the batch being written

  // The printing threads take `mutex` to queue a line; the writer takes it
  // only to go idle (or to write a count of dropped lines), never while
  // lines keep coming, so that printers that keep it busy cannot starve it.
  // head and tail are atomics for that: tail is published by a printer
  // (under mutex) after its record, head by the writer after its batch.
  mutable std::mutex mutex;
  std::condition_variable work;         // the writer: lines queued, or closing
  std::condition_variable room;         // WriteWaiting: the writer made room (polled too)
  std::condition_variable drained;      // CloseWithin: the writer has ended
  std::atomic<std::uint64_t> head{0};   // first byte the writer has not written; the writer's
  std::atomic<std::uint64_t> taken{0};  // end of the batch being written; the writer's
  std::atomic<std::uint64_t> tail{0};   // end of the queued records; written under mutex
  std::uint64_t dropped_now = 0;        // guarded by mutex: dropped since the last report
  std::uint64_t dropped_total = 0;      // guarded by mutex
  bool started = false;                 // guarded by mutex: the ring is there and the writer runs
  bool writer_idle = false;             // guarded by mutex: waiting for work without a timeout
  std::atomic<bool> closing{false};     // written under mutex
  // When the writer's output call under way began (steady clock ticks), or 0.
  std::atomic<Clock::rep> writing_since{0};
  bool closed = false;     // guarded by mutex: the writer has ended
  bool abandoned = false;  // guarded by mutex: CloseWithin gave up on the output
  std::mutex direct;       // after Close: one direct write at a time
};

LineQueue::LineQueue(Output output, std::size_t capacity, OutputStream drops_to, std::string who)
    : state_(std::make_shared<State>(std::move(output), capacity, drops_to, std::move(who))) {}

LineQueue::~LineQueue() { Close(); }

void LineQueue::Write(OutputStream stream, std::string_view text) {
  WriteWaitingUntil(stream, text, Clock::time_point::min());
}

void LineQueue::WriteWaiting(OutputStream stream, std::string_view text) {
  WriteWaitingUntil(stream, text, Clock::time_point::max());
}

void LineQueue::WriteWaitingUntil(OutputStream stream, std::string_view text, Clock::time_point deadline) {
  State& s = *state_;
  const std::size_t record = sizeof(Header) + text.size();
  std::unique_lock<std::mutex> hold(s.mutex);
  if (!s.started && !s.closing.load()) {
    // The first line (or the first after a while without one): the ring and
    // the writer. Without them (no memory, no thread), lines are written
    // directly, as after Close.
    try {
      if (!s.ring) {
        s.ring.reset(new char[s.capacity]);
        s.ring_size = s.capacity;
        s.scratch.reserve(kBatch);
      }
      // A writer that ended idle has left the lock for good: it is joined
      // at once.
      if (writer_.joinable()) writer_.join();
      // Started by one of an engine's threads, which may run real-time at
      // the host's request, the writer would inherit that; it carries no
      // MIDI and is the one thread that waits for the output.
      const bool normal = CurrentEngineThreadOwner() != nullptr;
      writer_ = std::thread([state = state_, normal] {
        if (normal) UseNormalScheduling();
        state->Run();
      });
      s.started = true;
    } catch (...) {
      s.closing.store(true);
      s.closed = true;
    }
  }
  auto needed = [&] { return record + (s.dropped_now > 0 ? kMarker : 0); };
  if (deadline != Clock::time_point::min() && !s.closed && record + kMarker <= s.ring_size) {
    // The writer makes room without the lock, so the wait looks again now
    // and then rather than trusting the signal alone.
    auto ready = [&] { return s.Room() >= needed() || s.closed; };
    while (!ready() && Clock::now() < deadline)
      s.room.wait_until(hold, std::min(deadline, Clock::now() + std::chrono::milliseconds(1)));
  }
  if (s.abandoned) {
    // The output stalled at the close: counted, in the writer's last line
    // if it is still to come.
    ++s.dropped_now;
    ++s.dropped_total;
    return;
  }
  if (s.closed) {
    hold.unlock();
    s.WriteDirectly(stream, text);
    return;
  }
  if (s.Room() < needed() && !s.closed && record + kMarker <= s.ring_size) {
    // Full while the output takes lines: the printers outpace a writer that
    // is at work, which catches up in a moment. Lines are dropped only when
    // the output stalls: when the writer's current write has lasted
    // kStalled (or, whatever keeps the writer, this wait has lasted
    // kLongestWait).
    const auto waited_from = Clock::now();
    auto stalled = [&] {
      const Clock::rep since = s.writing_since.load();
      const auto now = Clock::now();
      return now - waited_from >= kLongestWait ||
             (since != 0 && now - Clock::time_point(Clock::duration(since)) >= kStalled);
    };
    while (s.Room() < needed() && !s.closed && !stalled()) s.room.wait_for(hold, std::chrono::microseconds(200));
  }
  if (s.closed) {
    hold.unlock();
    s.WriteDirectly(stream, text);
    return;
  }
  if (s.Room() < needed()) {
    ++s.dropped_now;
    ++s.dropped_total;
    return;
  }
  if (s.dropped_now > 0) {
    const Header marker{sizeof(std::uint64_t), static_cast<std::uint8_t>(s.drops_to), kDropped, 0};
    s.CopyIn(s.tail, &marker, sizeof marker);
    s.CopyIn(s.tail + sizeof marker, &s.dropped_now, sizeof s.dropped_now);
    s.tail.store(s.tail.load() + kMarker);
    s.dropped_now = 0;
  }
  const Header header{static_cast<std::uint32_t>(text.size()), static_cast<std::uint8_t>(stream), kLine, 0};
  s.CopyIn(s.tail, &header, sizeof header);
  s.CopyIn(s.tail + sizeof header, text.data(), text.size());
  s.tail.store(s.tail.load() + record);
  g_unwritten.fetch_add(1, std::memory_order_relaxed);
  const bool wake = s.writer_idle;  // a writer at work comes back by itself
  hold.unlock();
  if (wake) s.work.notify_one();
}

std::uint64_t LineQueue::Dropped() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->dropped_total;
}

// Writer thread: the records in [from, to), which no other thread touches
// until head has passed them. Consecutive lines for one stream go out in
// one piece.
void LineQueue::State::WriteRecords(std::uint64_t from, std::uint64_t to) {
  OutputStream batch_stream = OutputStream::kOut;
  auto flush = [&] {
    if (!scratch.empty()) {
      writing_since.store(Clock::now().time_since_epoch().count());
      output(batch_stream, scratch);
      writing_since.store(0);
    }
    scratch.clear();
  };
  while (from < to) {
    Header header;
    CopyOut(from, &header, sizeof header);
    from += sizeof header;
    const auto stream = static_cast<OutputStream>(header.stream);
    if (stream != batch_stream || scratch.size() + header.size > kBatch) flush();
    batch_stream = stream;
    if (header.kind == kDropped) {
      std::uint64_t count = 0;
      CopyOut(from, &count, sizeof count);
      scratch += DroppedLinesLine(who, count);
    } else {
      const std::size_t at = scratch.size();
      scratch.resize(at + header.size);
      CopyOut(from, scratch.data() + at, header.size);
    }
    from += header.size;
  }
  flush();
}

std::pair<std::uint64_t, std::uint64_t> LineQueue::State::LinesIn(std::uint64_t from, std::uint64_t to) const {
  std::uint64_t lines = 0, counted = 0;
  while (from < to) {
    Header header;
    CopyOut(from, &header, sizeof header);
    from += sizeof header;
    if (header.kind == kDropped) {
      std::uint64_t count = 0;
      CopyOut(from, &count, sizeof count);
      counted += count;
    } else {
      ++lines;
    }
    from += header.size;
  }
  return {lines, counted};
}

void LineQueue::State::Run() {
  // Whether the last thing done was a write. The next one then waits for a
  // batch to gather (kLinger) unless the queue is closing: a writer that
  // wrote again as soon as one more line had come would, under a steady
  // stream, make one small write per line or two.
  bool wrote = false;
  for (;;) {
    const std::uint64_t from = head.load(), to = tail.load();
    if (to != from && (!wrote || closing.load())) {
      taken.store(to);
      WriteRecords(from, to);
      g_unwritten.fetch_sub(LinesIn(from, to).first);
      head.store(to);
      room.notify_all();
      wrote = true;
      continue;
    }
    if (wrote) {
      // Lines that come meanwhile go out together. The queue holds what a
      // flood of lines brings in that time.
      for (auto slept = std::chrono::milliseconds(0); slept < kLinger && Fill() < ring_size / 2 && !closing.load();
           slept += std::chrono::milliseconds(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      wrote = false;
      continue;
    }
    std::unique_lock<std::mutex> hold(mutex);
    if (tail.load() != head.load()) continue;
    if (dropped_now > 0) {
      // Everything queued before the gap is out: the output takes lines again.
      const std::uint64_t count = dropped_now;
      dropped_now = 0;
      hold.unlock();
      writing_since.store(Clock::now().time_since_epoch().count());
      output(drops_to, DroppedLinesLine(who, count));
      writing_since.store(0);
      continue;
    }
    if (closing.load()) {
      closed = true;
      room.notify_all();
      drained.notify_all();
      return;
    }
    writer_idle = true;
    const bool work_came = work.wait_for(
        hold, kIdleEnd, [this] { return head.load() != tail.load() || dropped_now > 0 || closing.load(); });
    writer_idle = false;
    if (!work_came) {
      // Idle: the thread ends, and the next line starts another.
      started = false;
      return;
    }
  }
}

void LineQueue::Close() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.closing.load()) return;
    s.closing.store(true);
    if (!s.started) s.closed = true;
  }
  s.work.notify_one();
  if (writer_.joinable()) writer_.join();
}

bool LineQueue::CloseWithin(std::chrono::milliseconds limit) {
  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> hold(s.mutex);
  if (s.closing.load()) return !s.abandoned;
  s.closing.store(true);
  if (!s.started) {
    s.closed = true;
    hold.unlock();
    if (writer_.joinable()) writer_.join();  // ended idle
    return true;
  }
  s.work.notify_one();
  if (!s.drained.wait_until(hold, deadline, [&] { return s.closed; })) {
    // The output is stalled: what the writer has not taken goes uncounted
    // no more, and the writer, once the output takes its batch, writes the
    // count and ends.
    const std::uint64_t writing_to = s.taken.load();
    const auto [lines, counted] = s.LinesIn(writing_to, s.tail.load());
    g_unwritten.fetch_sub(lines);
    s.dropped_now += lines + counted;
    s.dropped_total += lines;
    s.tail.store(writing_to);
    s.abandoned = true;
    hold.unlock();
    writer_.detach();
    return false;
  }
  hold.unlock();
  writer_.join();
  return true;
}

}  // namespace kotu_native
