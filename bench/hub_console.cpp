#include "bench/hub_console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "bench/console_target.h"

namespace kotu::bench {

namespace {

constexpr const char* kTmuxSocket = "/tmp/kotu-bench-tmux.sock";

std::string Run(const std::string& command) {
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Points standard output at the write end of a new pipe whose read end is
// the standard input of `argv` (a child process); returns the child.
pid_t PipeToChild(const char* const argv[]) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    dup2(fds[0], 0);
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[0]);
  std::fflush(stdout);
  dup2(fds[1], 1);
  close(fds[1]);
  return child;
}

}  // namespace

bool HubConsole::TmuxAvailable() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

HubConsole::HubConsole(const std::string& kind, const std::string& log, KoTUCLI::KoTU& component)
    : kind_(kind), log_(log), component_(component) {
  // A reader that goes away must not end the benchmark.
  signal(SIGPIPE, SIG_IGN);
  if (kind == "hub-file" || kind == "hub-events") {
    ConsoleTarget::ToFile(log);
  } else if (kind == "hub-pipe") {
    // The reader in another process counts the lines into the log file.
    const std::string count = "wc -l > '" + log + "'";
    const char* argv[] = {"sh", "-c", count.c_str(), nullptr};
    reader_ = PipeToChild(argv);
  } else if (kind == "hub-stalled") {
    const char* argv[] = {"sleep", "3600", nullptr};  // never reads
    reader_ = PipeToChild(argv);
  } else if (kind == "hub-tmux") {
    if (!TmuxAvailable()) throw std::runtime_error("hub-tmux needs tmux");
    const std::string tmux = std::string("tmux -S ") + kTmuxSocket;
    Run(tmux + " kill-server 2>/dev/null");
    Run(tmux + " new-session -d -s bench -x 160 -y 50 'sleep 3600'");
    const std::string tty = Run(tmux + " display-message -p -t bench '#{pane_tty}'");
    const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the tmux pane's terminal '" + tty + "'");
    std::fflush(stdout);
    dup2(fd, 1);
    close(fd);
    setenv("TERM", "tmux-256color", 1);
  } else {
    throw std::runtime_error("unknown console " + kind);
  }
  commentary_ = std::make_unique<kotu_hub::Commentary>();
  if (kind == "hub-tmux") {
    view_ = kotu_hub::MakeTerminalView(false, false);
    if (!view_) throw std::runtime_error("no terminal view in the tmux pane");
    view_->SetTag("bench");
  }
  // As kotu-hub sets it, at --log all (hub-events: at --log events, where
  // the engine formats no traffic line at all).
  if (kind == "hub-events") component_.ConsoleLinesWanted.store(KoTUCLI::ConsoleLineKinds::Events);
  kotu_hub::Commentary& out = *commentary_;
  component_.ConsoleLineCallback = [&out](KoTUCLI::ConsoleStream stream, KoTUCLI::ConsoleLineKind,
                                          std::string_view line) {
    out.Write(stream == KoTUCLI::ConsoleStream::Error ? kotu_hub::OutputStream::kErr : kotu_hub::OutputStream::kOut,
              line);
  };
}

std::uint64_t HubConsole::Finish() {
  if (finished_) return 0;
  finished_ = true;
  component_.ConsoleLineCallback = nullptr;
  component_.ConsoleLinesWanted.store(KoTUCLI::ConsoleLineKinds::All);
  if (kind_ == "hub-stalled" && reader_ > 0) {
    kill(reader_, SIGKILL);  // the pipe breaks: the writer's last writes fail
    waitpid(reader_, nullptr, 0);
    reader_ = -1;
  }
  commentary_->Close();
  dropped_ = commentary_->Dropped();
  if (view_) view_->Close();
  std::fflush(stdout);
  ConsoleTarget::Discard();  // the pipe's write end closed: the reader sees its end
  std::uint64_t lines = 0;
  if (kind_ == "hub-file" || kind_ == "hub-events") lines = CountLines(log_);
  if (kind_ == "hub-pipe" && reader_ > 0) {
    waitpid(reader_, nullptr, 0);
    reader_ = -1;
    std::ifstream counted(log_);
    counted >> lines;
  }
  if (kind_ == "hub-tmux") Run(std::string("tmux -S ") + kTmuxSocket + " kill-server 2>/dev/null");
  return lines;
}

HubConsole::~HubConsole() {
  try {
    Finish();
  } catch (...) {
  }
  if (reader_ > 0) {
    kill(reader_, SIGKILL);
    waitpid(reader_, nullptr, 0);
  }
}

}  // namespace kotu::bench
