// kotu-hub.exe run by a Windows test: a child process with its standard
// streams in pipes, on the test's console so that console control events
// reach it.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kotu::win {

// kotu-hub.exe beside the test program.
std::wstring HubPath();

// Gives the test process a console of its own (once), shared with the hubs
// it starts, on which it ignores control events itself. False if there is
// none to be had.
bool OwnConsole();

// Owns the process: destruction ends it if it still runs. Its output is
// collected by a thread per stream. Not copyable.
class HubProcess {
 public:
  explicit HubProcess(const std::vector<std::string>& args);
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  bool Started() const { return process_ != nullptr; }
  void Write(const std::string& text);  // to its standard input
  void CloseStdin();

  // Its exit code, or nothing if it still runs after `timeout`.
  std::optional<DWORD> Wait(std::chrono::milliseconds timeout);
  // Waits until both output streams have ended (after the process has).
  void JoinOutput();

  // The lines it wrote so far, without their line ends (CR LF in the
  // console's text mode), and without the lines of wine's own sound driver
  // ("ALSA lib ..."), which are not the program's.
  std::vector<std::string> OutLines() const;
  std::vector<std::string> ErrLines() const;
  // Waits until a whole line equals `line` (or starts with it).
  bool WaitForOutLine(const std::string& line, std::chrono::milliseconds timeout, bool prefix = false) const;
  bool WaitForErrLine(const std::string& line, std::chrono::milliseconds timeout, bool prefix = false) const;
  // Both streams, for a failure message.
  std::string Transcript() const;

 private:
  void Collect(HANDLE pipe, std::string* into);
  bool WaitForLine(const std::string* stream, const std::string& line, std::chrono::milliseconds timeout,
                   bool prefix) const;

  HANDLE process_ = nullptr;
  HANDLE stdin_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_, err_;  // guarded by mutex_
  std::thread out_reader_, err_reader_;
};

struct Finished {
  DWORD exit_code = 0xFFFFFFFF;  // that, if it did not end in time
  std::vector<std::string> out, err;
};
// Runs kotu-hub.exe with `args` to its end, within `timeout`.
Finished RunHub(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// Splits text into lines without their line ends; a last line without one
// is left out, as are wine's sound driver lines.
std::vector<std::string> Lines(const std::string& text);

}  // namespace kotu::win
