// The process's standard output and error, captured for a test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kotu::testing {

// Redirects file descriptors 1 and 2 into files for its lifetime, with
// stdout line-buffered, so that everything printed by any thread is seen in
// order of writing. On destruction the streams are restored and, if the test
// failed, what was captured is shown on the real standard error.
class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::string Out() const;
  std::string Err() const;
  std::vector<std::string> OutLines() const;
  std::vector<std::string> ErrLines() const;

  // Waits until stdout holds `line` as a whole line `count` times.
  bool WaitForLine(const std::string& line, int count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until stdout contains `text` anywhere.
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // How often `line` occurs as a whole line of stdout.
  int CountLine(const std::string& line) const;

 private:
  int saved_out_ = -1, saved_err_ = -1;
  std::string out_path_, err_path_;
};

std::vector<std::string> SplitLines(const std::string& text);

// The lines of `lines` that the server thread prints (that is, without the
// discovery responder's), in order.
std::vector<std::string> ServerLines(const std::vector<std::string>& lines);

}  // namespace kotu::testing
