// The process's standard output and error, captured for a Windows test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kotu::wintest {

// Points file descriptors 1 and 2 at files for its lifetime, with stdout
// unbuffered (the C runtime treats line buffering as full buffering), so that
// what any thread prints is seen at once and in order of writing. The text
// reads as the program wrote it, except that the files are in the runtime's
// text mode, as a program's standard streams are by default, which turns each
// "\n" into "\r\n"; Out() and Err() turn them back (RawOut() does not).
// On destruction the streams are restored and, if the test failed, what was
// captured is shown.
class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::string RawOut() const;
  std::string Out() const;
  std::string Err() const;
  std::vector<std::string> OutLines() const;
  std::vector<std::string> ErrLines() const;

  // Waits until stdout holds `line` as a whole line `count` times.
  bool WaitForLine(const std::string& line, int count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // How often `line` occurs as a whole line of stdout.
  int CountLine(const std::string& line) const;

 private:
  int saved_out_ = -1, saved_err_ = -1;
  std::string out_path_, err_path_;
};

std::vector<std::string> SplitLines(const std::string& text);

// The server thread's lines of `lines` (those of the discovery responder
// left out), in order.
std::vector<std::string> ServerLines(const std::vector<std::string>& lines);
// The discovery responder's lines, in order.
std::vector<std::string> DiscoveryLines(const std::vector<std::string>& lines);

}  // namespace kotu::wintest
