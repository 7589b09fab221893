#include "apps/hub/stdin_script.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "apps/hub/escape.h"

namespace kotu_hub {

std::string ScriptErrorLine(unsigned long number, const std::string& line, const std::string& why) {
  return "kotu-hub: stdin line " + std::to_string(number) + ": \"" + EscapeControls(line, LocaleIsUtf8()) +
         "\": " + EscapeControls(why, LocaleIsUtf8()) + "; skipped\n";
}

StdinScript::StdinScript(Deliver deliver) : deliver_(std::move(deliver)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    std::perror("kotu-hub: cannot read standard input (pipe)");
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

StdinScript::~StdinScript() {
  if (wake_[1] >= 0) {
    const char stop = 0;
    while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void StdinScript::Run() {
  std::string line;
  bool too_long = false;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("kotu-hub: cannot read standard input");
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      std::perror("kotu-hub: cannot read standard input");
      return;
    }
    if (n == 0) {  // the end of the input; a last line without a line end counts
      if (!line.empty() || too_long) HandleLine(line, too_long);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        HandleLine(line, too_long);
        line.clear();
        too_long = false;
      } else if (line.size() < kMaxLine) {
        line += buffer[i];
      } else {
        too_long = true;
      }
    }
  }
}

void StdinScript::HandleLine(const std::string& line, bool too_long) {
  ++line_number_;
  std::string why;
  if (too_long) {
    why = "longer than " + std::to_string(kMaxLine) + " characters";
    std::fputs(ScriptErrorLine(line_number_, line.substr(0, 40) + "...", why).c_str(), stderr);
  } else if (IsBlankOrComment(line)) {
    return;
  } else if (auto message = ParseMidiLine(line, &why)) {
    deliver_(*message);
  } else {
    std::fputs(ScriptErrorLine(line_number_, line, why).c_str(), stderr);
  }
}

}  // namespace kotu_hub
