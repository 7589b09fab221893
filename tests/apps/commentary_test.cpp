// kotu-hub's output queue with an output that stalls, on its own: the
// writing threads never wait, lines are dropped and counted when the queue
// is full, the count arrives where the gap is, and everything else arrives
// whole and in order.
#include "apps/hub/commentary.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kotu_hub {
namespace {

using namespace std::chrono_literals;

TEST(DroppedLinesLine, CountsWithThousandsSeparated) {
  const std::string tail = " lines of commentary dropped: the output could not keep up\n";
  const std::pair<std::uint64_t, std::string> cases[] = {
      {1, "1"},
      {12, "12"},
      {999, "999"},
      {1000, "1,000"},
      {1234, "1,234"},
      {100000, "100,000"},
      {999999, "999,999"},
      {1234567, "1,234,567"},
      {18446744073709551615u, "18,446,744,073,709,551,615"},
  };
  for (const auto& [count, shown] : cases) EXPECT_EQ(DroppedLinesLine(count), "kotu-hub: " + shown + tail);
}

// An output that writes into a transcript, and that can be held (it then
// blocks inside its first call, as a write to a full pipe does).
class HeldOutput {
 public:
  Commentary::Output Output() {
    return [this](OutputStream stream, std::string_view text) {
      std::unique_lock<std::mutex> hold(mutex_);
      ++calls_;
      changed_.notify_all();
      changed_.wait(hold, [this] { return !held_; });
      (stream == OutputStream::kOut ? out_ : err_).append(text);
      both_.append(stream == OutputStream::kOut ? "1:" : "2:").append(text);
      changed_.notify_all();
    };
  }
  void Hold() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until the output has been called (and so is blocked, if held).
  bool WaitForCall(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [this] { return calls_ > 0; });
  }
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return out_.find(text) != std::string::npos; });
  }
  std::string Out() {
    std::lock_guard<std::mutex> hold(mutex_);
    return out_;
  }
  std::string Both() {
    std::lock_guard<std::mutex> hold(mutex_);
    return both_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int calls_ = 0;
  std::string out_, err_, both_;
};

std::string Numbered(int i) { return "Received " + std::to_string(i) + " bytes.\n"; }

TEST(Commentary, AStalledOutputDropsAndCountsLinesAndReportsThemWhereTheGapIs) {
  HeldOutput output;
  output.Hold();
  constexpr std::size_t kCapacity = 4096;
  Commentary commentary(output.Output(), kCapacity);
  commentary.Write(OutputStream::kOut, "first\n");
  ASSERT_TRUE(output.WaitForCall());  // the writer is now stuck in the output

  // Far more than the queue holds, from a thread that must never wait: if a
  // Write blocked, this would not finish before the output is released.
  constexpr int kLines = 5000;
  auto writing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) commentary.Write(OutputStream::kOut, Numbered(i));
  });
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready) << "a Write waited for the output";
  const std::uint64_t dropped = commentary.Dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));

  output.Release();
  ASSERT_TRUE(output.WaitForOut("lines of commentary dropped")) << "the count came once the output took lines";
  commentary.Write(OutputStream::kOut, "after\n");
  commentary.Close();

  // first, then lines 0..k-1 unbroken, the count of the rest, then "after".
  const std::size_t kept = static_cast<std::size_t>(kLines) - dropped;
  std::string expected = "first\n";
  for (std::size_t i = 0; i < kept; ++i) expected += Numbered(static_cast<int>(i));
  expected += DroppedLinesLine(dropped) + "after\n";
  EXPECT_EQ(output.Out(), expected);
  // What was kept fits the queue: memory stays bounded.
  std::size_t kept_bytes = 0;
  for (std::size_t i = 0; i < kept; ++i) kept_bytes += Numbered(static_cast<int>(i)).size();
  EXPECT_LE(kept_bytes, kCapacity);
}

TEST(Commentary, DropsBetweenLinesAreReportedBeforeTheNextLine) {
  HeldOutput output;
  output.Hold();
  Commentary commentary(output.Output(), 1024);
  commentary.Write(OutputStream::kOut, "first\n");
  ASSERT_TRUE(output.WaitForCall());
  const std::string line(100, 'x');
  int written = 0;
  while (commentary.Dropped() < 3) {
    commentary.Write(OutputStream::kOut, line + std::to_string(written++) + "\n");
    ASSERT_LT(written, 1000);
  }
  output.Release();
  // Room again: the next line comes after the count of what was dropped.
  ASSERT_TRUE(output.WaitForOut(DroppedLinesLine(3)));
  commentary.Write(OutputStream::kOut, "next\n");
  commentary.Close();
  const std::string out = output.Out();
  ASSERT_GE(out.size(), DroppedLinesLine(3).size() + 5);
  EXPECT_EQ(out.substr(out.size() - DroppedLinesLine(3).size() - 5), DroppedLinesLine(3) + "next\n");
  EXPECT_EQ(commentary.Dropped(), 3u);
}

TEST(Commentary, WriteWaitingWaitsForRoomInsteadOfDropping) {
  HeldOutput output;
  output.Hold();
  Commentary commentary(output.Output(), 512);
  commentary.Write(OutputStream::kOut, "first\n");
  ASSERT_TRUE(output.WaitForCall());
  while (commentary.Dropped() == 0) commentary.Write(OutputStream::kOut, std::string(60, 'y') + "\n");
  auto last = std::async(std::launch::async, [&] { commentary.WriteWaiting(OutputStream::kOut, "Exiting master."); });
  EXPECT_EQ(last.wait_for(200ms), std::future_status::timeout) << "it waits while the queue is full";
  output.Release();
  ASSERT_EQ(last.wait_for(10s), std::future_status::ready);
  commentary.WriteWaiting(OutputStream::kOut, "\n");
  commentary.Close();
  const std::string out = output.Out();
  const std::string end = DroppedLinesLine(commentary.Dropped()) + "Exiting master.\n";
  ASSERT_GE(out.size(), end.size());
  EXPECT_EQ(out.substr(out.size() - end.size()), end);
}

TEST(Commentary, StreamsKeepTheirLinesAndTheOrderOfLinesAcrossStreams) {
  HeldOutput output;
  output.Hold();
  Commentary commentary(output.Output());
  // The first line alone, the rest queued behind it in one batch.
  const std::vector<std::pair<OutputStream, std::string>> lines = {
      {OutputStream::kOut, "Starting server thread...\n"},
      {OutputStream::kErr, "status: Listening on: studio.local:1802\n"},
      {OutputStream::kOut, "Received 13 bytes.\n"},
      {OutputStream::kOut, "Control packet: CONNECT/KoTU\n"},
      {OutputStream::kErr, "Cannot bind: Address already in use\n"},
      {OutputStream::kOut, "Exiting master."},
  };
  commentary.Write(lines[0].first, lines[0].second);
  ASSERT_TRUE(output.WaitForCall());
  for (std::size_t i = 1; i < lines.size(); ++i) commentary.Write(lines[i].first, lines[i].second);
  output.Release();
  commentary.Close();
  EXPECT_EQ(output.Both(),
            "1:Starting server thread...\n"
            "2:status: Listening on: studio.local:1802\n"
            "1:Received 13 bytes.\nControl packet: CONNECT/KoTU\n"
            "2:Cannot bind: Address already in use\n"
            "1:Exiting master.");
}

TEST(Commentary, CloseWritesEverythingQueuedFromManyThreadsEachInItsOrder) {
  HeldOutput output;
  Commentary commentary(output.Output());
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&commentary, t] {
      for (int i = 0; i < kLines; ++i)
        commentary.Write(OutputStream::kOut, "t" + std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  }
  for (auto& thread : threads) thread.join();
  commentary.Close();
  ASSERT_EQ(commentary.Dropped(), 0u);
  std::vector<int> next(kThreads, 0);
  std::string out = output.Out();
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    const int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(next[t]));
    ++next[t];
    start = end + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// An output slower than the lines come (each write takes longer than the
// time between two lines, as a busy terminal or journal does) gets them in
// batches, not one write per line or two: 5,000 lines at 10,000 a second
// over half a second take a few dozen writes.
TEST(Commentary, ASteadyStreamIntoASlowOutputIsWrittenInBatches) {
  std::mutex mutex;
  int calls = 0;
  std::string out;
  Commentary commentary([&](OutputStream, std::string_view text) {
    std::this_thread::sleep_for(300us);
    std::lock_guard<std::mutex> hold(mutex);
    ++calls;
    out.append(text);
  });
  constexpr int kLines = 5000;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    commentary.Write(OutputStream::kOut, Numbered(i));
    next += 100us;
    std::this_thread::sleep_until(next);
  }
  commentary.Close();
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += Numbered(i);
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(out, expected);
  EXPECT_LT(calls, 250) << "writes for " << kLines << " lines";
}

// The process's write system calls so far.
long WriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = -1;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

// kotu-hub's own output, standard output line-buffered as kotu-hub sets it
// (here into a file): a burst of lines goes out in a few writes, not one per
// line, and whole.
TEST(Commentary, TheStandardOutputGetsBatchesInFewWritesThoughLineBuffered) {
  char path[] = "/tmp/kotu-commentary-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  dup2(file, STDOUT_FILENO);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  constexpr int kLines = 2000;
  long calls = -1;
  {
    Commentary commentary;
    const long before = WriteCalls();
    for (int i = 0; i < kLines; ++i) commentary.Write(OutputStream::kOut, Numbered(i));
    commentary.Close();
    calls = WriteCalls() - before;
  }
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += Numbered(i);
  std::ifstream in(path);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  close(file);
  unlink(path);
  EXPECT_EQ(written, expected);
  EXPECT_GT(calls, 0);
  EXPECT_LT(calls, 50) << "write calls for " << kLines << " lines";
}

TEST(Commentary, ALineReachesTheOutputPromptly) {
  HeldOutput output;
  Commentary commentary(output.Output());
  std::vector<double> delays;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(30ms);  // long enough for the writer to go idle
    const auto t0 = std::chrono::steady_clock::now();
    commentary.Write(OutputStream::kOut, Numbered(i));
    ASSERT_TRUE(output.WaitForOut(Numbered(i)));
    delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[2], 100.0) << "median delay in ms";
}

}  // namespace
}  // namespace kotu_hub
