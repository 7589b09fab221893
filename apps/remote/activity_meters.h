// kotu-remote's two activity meters: in (datagrams from the hub) and out (to
// it), each jumping to 25 on traffic and falling back to 0 over 1.25 s.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kotu_remote {

// Owns the thread that walks the levels down and reports each step. Not
// copyable. Bump runs on any thread and never waits for the reporting;
// `report` runs on the meters' own thread, with no lock held. The thread
// sleeps without a timeout while both levels are 0.
class ActivityMeters {
 public:
  static constexpr int kIn = 0, kOut = 1, kPeak = 25;
  using Report = std::function<void(int indicator, int level)>;

  explicit ActivityMeters(Report report);
  // Stops the thread; `report` is not called once this returns.
  ~ActivityMeters();
  ActivityMeters(const ActivityMeters&) = delete;
  ActivityMeters& operator=(const ActivityMeters&) = delete;

  void Bump(int indicator);

 private:
  void Run();

  Report report_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int bumped_[2] = {0, 0};  // guarded by mutex_: bumps not yet taken
  bool stopping_ = false;   // guarded by mutex_
  std::thread thread_;
};

}  // namespace kotu_remote
