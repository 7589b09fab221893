#include "apps/hub/commentary.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "apps/hub/view.h"

namespace kotu_hub {

namespace {

// How long the writer collects lines after a write before the next one (or,
// with none coming, before it sleeps until the next line): under a steady
// stream it writes this often, and the printing threads need not wake it.
constexpr auto kLinger = std::chrono::milliseconds(10);
// The writer hands the output at most this much at once.
constexpr std::size_t kBatch = 64 * 1024;

enum RecordKind : std::uint8_t { kLine = 0, kDropped = 1 };

}  // namespace

// One queued record: a line of `size` bytes, or a count of dropped lines
// (8 bytes).
struct Commentary::Header {
  std::uint32_t size;
  std::uint8_t stream;
  std::uint8_t kind;
  std::uint16_t unused;
};

std::string DroppedLinesLine(std::uint64_t count) {
  std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return "kotu-hub: " + grouped + " lines of commentary dropped: the output could not keep up\n";
}

Commentary::Output Commentary::StandardStreams() {
  return [](OutputStream stream, std::string_view text) {
    WriteNow(stream == OutputStream::kErr ? stderr : stdout, text);
  };
}

Commentary::Commentary(Output output, std::size_t capacity, OutputStream drops_to)
    : output_(std::move(output)), drops_to_(drops_to), ring_(capacity) {
  scratch_.reserve(kBatch);
  writer_ = std::thread([this] { Run(); });
}

Commentary::~Commentary() { Close(); }

void Commentary::Write(OutputStream stream, std::string_view text) { Put(stream, text, false); }

void Commentary::WriteWaiting(OutputStream stream, std::string_view text) { Put(stream, text, true); }

std::uint64_t Commentary::Dropped() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return dropped_total_;
}

void Commentary::CopyIn(std::uint64_t at, const void* data, std::size_t size) {
  const std::size_t start = static_cast<std::size_t>(at % ring_.size());
  const std::size_t first = std::min(size, ring_.size() - start);
  std::memcpy(ring_.data() + start, data, first);
  std::memcpy(ring_.data(), static_cast<const char*>(data) + first, size - first);
}

void Commentary::CopyOut(std::uint64_t at, void* data, std::size_t size) const {
  const std::size_t start = static_cast<std::size_t>(at % ring_.size());
  const std::size_t first = std::min(size, ring_.size() - start);
  std::memcpy(data, ring_.data() + start, first);
  std::memcpy(static_cast<char*>(data) + first, ring_.data(), size - first);
}

bool Commentary::Put(OutputStream stream, std::string_view text, bool wait) {
  constexpr std::size_t kMarker = sizeof(Header) + sizeof(std::uint64_t);
  const std::size_t record = sizeof(Header) + text.size();
  std::unique_lock<std::mutex> hold(mutex_);
  if (closed_) {
    hold.unlock();
    std::lock_guard<std::mutex> one_at_a_time(direct_);
    output_(stream, text);
    return true;
  }
  auto room = [this] { return ring_.size() - static_cast<std::size_t>(tail_ - head_); };
  auto needed = [&] { return record + (dropped_now_ > 0 ? kMarker : 0); };
  if (wait && record + kMarker <= ring_.size()) room_.wait(hold, [&] { return room() >= needed() || closed_; });
  if (closed_) {
    hold.unlock();
    std::lock_guard<std::mutex> one_at_a_time(direct_);
    output_(stream, text);
    return true;
  }
  if (room() < needed()) {
    ++dropped_now_;
    ++dropped_total_;
    return false;
  }
  if (dropped_now_ > 0) {
    const Header marker{sizeof(std::uint64_t), static_cast<std::uint8_t>(drops_to_), kDropped, 0};
    CopyIn(tail_, &marker, sizeof marker);
    CopyIn(tail_ + sizeof marker, &dropped_now_, sizeof dropped_now_);
    tail_ += kMarker;
    dropped_now_ = 0;
  }
  const Header header{static_cast<std::uint32_t>(text.size()), static_cast<std::uint8_t>(stream), kLine, 0};
  CopyIn(tail_, &header, sizeof header);
  CopyIn(tail_ + sizeof header, text.data(), text.size());
  tail_ += record;
  const bool wake = writer_idle_;
  hold.unlock();
  if (wake) work_.notify_one();
  return true;
}

// Writer thread: the records in [from, to), which no other thread touches
// until head_ has passed them. Consecutive lines for one stream go out in
// one piece.
void Commentary::WriteRecords(std::uint64_t from, std::uint64_t to) {
  OutputStream batch_stream = OutputStream::kOut;
  auto flush = [&] {
    if (!scratch_.empty()) output_(batch_stream, scratch_);
    scratch_.clear();
  };
  while (from < to) {
    Header header;
    CopyOut(from, &header, sizeof header);
    from += sizeof header;
    const auto stream = static_cast<OutputStream>(header.stream);
    if (stream != batch_stream || scratch_.size() + header.size > kBatch) flush();
    batch_stream = stream;
    if (header.kind == kDropped) {
      std::uint64_t count = 0;
      CopyOut(from, &count, sizeof count);
      scratch_ += DroppedLinesLine(count);
    } else {
      const std::size_t at = scratch_.size();
      scratch_.resize(at + header.size);
      CopyOut(from, scratch_.data() + at, header.size);
    }
    from += header.size;
  }
  flush();
}

void Commentary::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  // Whether the last thing done was a write. The next one then waits for a
  // batch to gather (kLinger) unless a large one is already waiting or the
  // queue is closing: a writer that wrote again as soon as one more line had
  // come would, under a steady stream, make one small write per line or two
  // and take the queue's lock as often as the printing threads do.
  bool wrote = false;
  for (;;) {
    const std::uint64_t queued = tail_ - head_;
    if (queued > 0 && (!wrote || closing_ || queued >= kBatch)) {
      const std::uint64_t from = head_, to = tail_;
      hold.unlock();
      WriteRecords(from, to);
      hold.lock();
      head_ = to;
      room_.notify_all();
      wrote = true;
      continue;
    }
    if (queued == 0 && dropped_now_ > 0) {
      // Everything queued before the gap is out: the output takes lines again.
      const std::uint64_t count = dropped_now_;
      dropped_now_ = 0;
      hold.unlock();
      output_(drops_to_, DroppedLinesLine(count));
      hold.lock();
      continue;
    }
    if (closing_) break;
    if (wrote) {
      // Lines that come meanwhile go out together; with none, the writer
      // goes idle after this, and the next line wakes it.
      work_.wait_for(hold, kLinger);
      wrote = false;
      continue;
    }
    writer_idle_ = true;
    work_.wait(hold, [this] { return head_ != tail_ || dropped_now_ > 0 || closing_; });
    writer_idle_ = false;
  }
  closed_ = true;
  room_.notify_all();
}

void Commentary::Close() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closing_) return;
    closing_ = true;
  }
  work_.notify_one();
  if (writer_.joinable()) writer_.join();
}

}  // namespace kotu_hub
