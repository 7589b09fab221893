// A program run by a test: a child process in the network namespace of the
// thread that starts it, with its standard streams in pipes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/must_run.h"

namespace kotu::testing {

// What the child's world looks like, set up between fork and exec.
struct ChildSetup {
  std::vector<std::string> env;  // NAME=value, added to (or replacing in) the test's environment
  // With a host name, the child gets its own UTS and mount namespaces: this
  // host name, `hosts` as /etc/hosts and "hosts: files" as the name service.
  std::optional<std::string> host_name;
  std::string hosts;
  bool hide_sound_devices = false;  // an empty /dev/snd (own mount namespace)
  std::string shm_dir;              // bound over /dev/shm (own mount namespace)
  // The network namespace (a descriptor, such as NetLab::Host::netns) the
  // child enters; -1: the starting thread's. Starting a child from a thread
  // of its own instead would not do: the child dies with the thread that
  // started it (PR_SET_PDEATHSIG).
  int netns = -1;
  // kotu-hub and kotu-remote read a configuration file of the machine or of
  // the user who runs the tests; so that no test depends on one, the child
  // sees none unless this is set: XDG_CONFIG_HOME names a directory that is
  // not there (unless `env` sets it), and /etc/kotu, where there is one, is
  // an empty directory in a mount namespace of the child's own.
  bool machine_config = false;
};

// Owns the process: destruction kills it (SIGKILL) if it still runs, and
// reaps it. Its standard output and error are collected by a thread of the
// object's own. Not copyable.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildSetup& setup = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void Write(const std::string& text);  // to its standard input
  // Stops reading its standard output (a pipe nobody reads, which fills up
  // and then blocks the child's writes), or reads it again.
  void PauseOut(bool paused);
  void CloseStdin();
  void Signal(int signal_number);

  // Waits for the process to end and returns its wait status (as waitpid
  // gives it), or nothing if it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Waits until both of its output streams have ended.
  bool WaitForEnd(std::chrono::milliseconds timeout) const;

  std::string Out() const;
  std::string Err() const;
  std::vector<std::string> OutLines() const;  // complete lines only
  std::vector<std::string> ErrLines() const;

  // Waits until standard output (or error) holds a whole line equal to
  // `line`, or one that starts with it when `prefix`.
  bool WaitForOutLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      bool prefix = false) const;
  bool WaitForErrLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      bool prefix = false) const;
  // Waits until `done` holds for (stdout, stderr).
  bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& done,
               std::chrono::milliseconds timeout) const;

  // Both streams, for a failure message.
  std::string Transcript() const;

 private:
  void Collect();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::optional<int> status_;
  std::vector<std::string> temp_files_;  // removed on destruction

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_, err_;  // guarded by mutex_
  std::atomic<bool> out_paused_{false};
  bool ended_ = false;  // guarded by mutex_: both streams are at their end
  std::thread collector_;
};

// Runs `argv` to its end (killing it after `timeout`): exit status (or -1
// when it did not end, 128 + n when signal n ended it), stdout, stderr.
struct Finished {
  int exit_code = -1;
  std::string out, err;
};
Finished RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                  const ChildSetup& setup = {});

std::vector<std::string> Lines(const std::string& text);

// Whether `program` can be found on PATH.
bool OnPath(const std::string& program);

// In CI every tool the app tests need is installed: where skipping is
// forbidden (must_run.h), a missing one fails the test.
#define KOTU_REQUIRE_TOOL(available, why)     \
  do {                                        \
    if (!(available)) KOTU_SKIP_OR_FAIL(why); \
  } while (0)

}  // namespace kotu::testing
