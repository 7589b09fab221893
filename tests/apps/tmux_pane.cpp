/*
 * Runs a program in a detached tmux session and lets a test poll what its terminal shows. Commands
 * to tmux go through Tmux, which names a socket and configuration of the pane's own, apart from
 * the user's tmux server. The shell line built by Start leaves the exit status and terminal
 * settings in files beside the socket, which WaitForExitStatus and TerminalSettings read back.
 */
#include "tests/apps/tmux_pane.h"

#include <unistd.h>

#include <fstream>
#include <thread>

namespace kotu::testing {

namespace {
std::string TmuxPath() { return OnPath("/usr/bin/tmux") ? "/usr/bin/tmux" : "/usr/local/bin/tmux"; }
}  // namespace

bool TmuxPane::Available() { return OnPath("tmux"); }

TmuxPane::TmuxPane() {
  // The process id is all that tells sockets apart, so a process can have one TmuxPane at a time.
  socket_ = "/tmp/kotu-tmux-" + std::to_string(getpid());
  config_ = socket_ + ".conf";
  // remain-on-exit keeps the screen readable after the program ends; without tmux's status line
  // the pane has every row.
  std::ofstream(config_) << "set -g remain-on-exit on\nset -g status off\n";
}

TmuxPane::~TmuxPane() {
  Tmux({"kill-server"});
  unlink(socket_.c_str());
  for (const char* suffix : {".status", ".stty-before", ".stty-after"}) unlink((socket_ + suffix).c_str());
  unlink(config_.c_str());
}

Finished TmuxPane::Tmux(const std::vector<std::string>& args, const ChildSetup& setup) const {
  std::vector<std::string> argv = {TmuxPath(), "-S", socket_, "-f", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, std::chrono::seconds(10), setup);
}

// Ctrl-C reaches the shell too: the trap keeps it alive to record the results, while the program
// still gets the signal's default action.
Finished TmuxPane::Start(const std::vector<std::string>& argv, const ChildSetup& setup, int columns, int rows) const {
  // The terminal's settings are recorded before and after, the status last.
  std::string command = "trap : INT; stty -g > " + socket_ + ".stty-before;";
  // Arguments are joined unquoted, so they must hold no spaces or shell characters.
  for (const std::string& a : argv) command += " " + a;
  // $? is saved at once because stty would overwrite it.
  command += "; status=$?; stty -g > " + socket_ + ".stty-after; echo $status > " + socket_ + ".status";
  return Tmux({"new-session", "-d", "-s", "hub", "-x", std::to_string(columns), "-y", std::to_string(rows), command},
              setup);
}

std::vector<std::string> TmuxPane::Screen() const {
  std::vector<std::string> lines = Lines(Tmux({"capture-pane", "-p", "-t", "hub"}).out);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool TmuxPane::WaitForScreen(const std::function<bool(const std::vector<std::string>&)>& done,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked between captures, so a zero timeout returns false without looking.
  while (std::chrono::steady_clock::now() < deadline) {
    const Finished f = Tmux({"capture-pane", "-p", "-t", "hub"});
    if (done(Lines(f.out))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return false;
}

bool TmuxPane::WaitForBar(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForScreen(
      [&](const std::vector<std::string>& s) { return !s.empty() && s.back().find(text) != std::string::npos; },
      timeout);
}

bool TmuxPane::WaitForExitStatus(std::string* status, std::chrono::milliseconds timeout) const {
  return WaitForScreen(
      [&](const std::vector<std::string>&) {
        std::ifstream file(socket_ + ".status");
        // This fails, and polling goes on, until the status file holds a line.
        return static_cast<bool>(std::getline(file, *status));
      },
      timeout);
}

std::string TmuxPane::TerminalSettings(bool after) const {
  std::ifstream file(socket_ + (after ? ".stty-after" : ".stty-before"));
  std::string settings;
  std::getline(file, settings);
  return settings;
}

std::string TmuxPane::Format(const std::string& format) const {
  const Finished f = Tmux({"display-message", "-p", "-t", "hub", format});
  return f.out.substr(0, f.out.find('\n'));
}

std::string TmuxPane::Dump() const {
  std::string s;
  for (const std::string& l : Screen()) s += "|" + l + "\n";
  return s;
}

int CountContaining(const std::vector<std::string>& screen, const std::string& text) {
  int n = 0;
  // A line counts once, however often it holds the text.
  for (const std::string& l : screen) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace kotu::testing
