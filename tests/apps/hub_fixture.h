// The fixture of kotu-hub's end-to-end tests: the real program in the hub's
// namespace of a NetLab, remotes on hosts of their own.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/apps/child.h"
#include "tests/support/hub_test.h"
#include "tests/support/netlab.h"

namespace kotu::testing {

class HubAppTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The hub's names: host "studio" (studio.local at the hub's address) and
  // phone-a, tablet-b, pad-c at the first three hosts' 2001:db8:: addresses.
  static ChildSetup Names();

  // Starts kotu-hub with `args` and waits until it listens, answers probes
  // ("status: Listening on: studio.local:1802") and has said where remotes
  // can reach it (kAddressesLine for the lab as it is at the start).
  std::unique_ptr<Child> StartHub(const std::vector<std::string>& args, ChildSetup setup = Names());

  // A remote on a new host; Connect() expects "CONNECTED/HELOHOY" back.
  Remote MakeRemote();
  void Connect(Remote& remote);

  // Sends SIGTERM (or `signal_number`) and expects exit status 0.
  void StopCleanly(Child& hub, int signal_number);

  std::unique_ptr<NetLab> lab;
};

// A remote that, on a thread of its own, joins, plays a Note on (90 3C 64)
// and leaves, over and over, as fast as the hub answers, until stopped: a
// remote that leaves holding a note, at any moment of the hub's life.
class JoinPlayLeave {
 public:
  explicit JoinPlayLeave(Remote remote);
  ~JoinPlayLeave() { Stop(); }
  JoinPlayLeave(const JoinPlayLeave&) = delete;
  JoinPlayLeave& operator=(const JoinPlayLeave&) = delete;

  // Ends the loop after a leave; returns how many times it was admitted.
  int Stop();

 private:
  Remote remote_;
  std::atomic<bool> stopping_{false};
  int admitted_ = 0;  // the thread's until it is joined
  std::thread thread_;
};

// Where kotu-hub says remotes can reach it, in a fresh lab.
inline constexpr const char* kAddressesLine =
    "kotu-hub: remotes can reach this hub at 169.254.0.1, 2001:db8::1 or fe80::1%br0 (UDP port 1802, host "
    "name studio.local)";

// The datagram's bytes, or "<nothing>".
std::string HexOf(const std::optional<Datagram>& d);

// What kotu-hub's panic sends, as hex: `note_offs` first, then on each of
// the 16 channels All Notes Off (CC 123 0) and the pedal release (CC 64 0).
std::vector<std::string> PanicMessages(std::vector<std::string> note_offs);
// The same as the one datagram a panic sends each remote: the messages'
// bytes in a row, as hex.
std::string PanicDatagram(std::vector<std::string> note_offs);

std::string HubPath();

// The threads of process `pid` that run SCHED_FIFO (policy 1, the 41st
// field of a task's stat line).
inline int FifoThreadsOf(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* tasks = opendir(dir.c_str())) {
    while (const dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 41 && fields >> field; ++i) {
        if (i == 41 && field == "1") ++n;
      }
    }
    closedir(tasks);
  }
  return n;
}

// FifoThreadsOf once it is `expected`, or what it is after `within`: a thread
// that a real-time thread starts inherits its scheduling until its first
// steps put it back to normal, which under a sanitizer can take a while.
inline int SettledFifoThreadsOf(pid_t pid, int expected,
                                std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  int n = FifoThreadsOf(pid);
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = FifoThreadsOf(pid);
  }
  return n;
}

}  // namespace kotu::testing
