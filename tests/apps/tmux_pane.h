// A program in a tmux pane of a tmux server of the test's own, read off the
// pane as a person would see it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/apps/child.h"

namespace kotu::testing {

// Owns the tmux server (its socket and configuration in /tmp): destruction
// kills it and removes them. Not copyable.
class TmuxPane {
 public:
  TmuxPane();
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Whether tmux is installed.
  static bool Available();

  Finished Tmux(const std::vector<std::string>& args, const ChildSetup& setup = {}) const;

  // Starts `argv` in a `columns` x `rows` pane; the tmux server, and so the
  // pane, get `setup` (the first client's). The pane's shell records the
  // exit status in a file (tmux now and then misses a SIGCHLD), and its own
  // SIGINT handler lets it outlive Ctrl-C (a handler, unlike an ignored
  // signal, is not passed on to the program). The shell records the
  // terminal's settings before and after too (TerminalSettings).
  Finished Start(const std::vector<std::string>& argv, const ChildSetup& setup, int columns = 100, int rows = 20) const;

  // The pane's lines, trailing empty ones left out.
  std::vector<std::string> Screen() const;
  // Polls the pane until `done` holds for its lines.
  bool WaitForScreen(const std::function<bool(const std::vector<std::string>&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Until the last line holds `text`.
  bool WaitForBar(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The program's exit status as the shell recorded it, once it has ended.
  bool WaitForExitStatus(std::string* status, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The pane's terminal settings (stty -g) as the shell recorded them just
  // before the program started or just after it ended; empty until then.
  std::string TerminalSettings(bool after) const;
  // A tmux format expanded for the pane, such as "#{scroll_region_lower}".
  std::string Format(const std::string& format) const;
  // The screen, each line between | and a line end, for a failure message.
  std::string Dump() const;

 private:
  std::string socket_, config_;
};

int CountContaining(const std::vector<std::string>& screen, const std::string& text);

}  // namespace kotu::testing
