// The process's standard output and error, captured for a test.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kotu::testing {

// How a line of the console ends in a file or pipe. On Windows the C
// runtime writes the standard streams in text mode, which turns each "\n"
// into "\r\n".
#ifdef _WIN32
inline constexpr std::string_view kConsoleLineEnd = "\r\n";
#else
inline constexpr std::string_view kConsoleLineEnd = "\n";
#endif

// Points file descriptors 1 and 2 at files for its lifetime, so that what
// any thread prints is seen at once and in order of writing: stdout is
// line-buffered, or unbuffered on Windows, whose C runtime treats line
// buffering as full buffering. RawOut() is the text exactly as it reached
// the file; Out() and Err() read it with each kConsoleLineEnd as "\n".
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
  // Waits until stdout contains `text` anywhere.
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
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

}  // namespace kotu::testing
