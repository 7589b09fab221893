// The view on a terminal: a status bar on the last line, the commentary
// scrolling above it.
//
// The bar is kept out of the scrolling with a scroll region (DECSTBM) that
// covers every row but the last. Everything that reaches the terminal is
// written by one drawing thread: standard output (the library's printf) and,
// when it is the same terminal, standard error are redirected into pipes that
// this thread reads and re-emits line by line above the bar; the callbacks
// only store the new status or level and wake it.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "apps/hub/cursor_controls.h"
#include "apps/hub/escape.h"
#include "apps/hub/status_bar.h"
#include "apps/hub/status_text.h"
#include "apps/hub/view.h"

namespace kotu_hub {

namespace {

// A partial line longer than this is shown as a line of its own.
constexpr std::size_t kMaxPending = 4096;

struct Size {
  int rows = 0, columns = 0;
};

Size TerminalSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_row, ws.ws_col};
}

bool SameTerminal(int a, int b) {
  struct stat sa {
  }, sb{};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

// Owns the redirection of fds 1 (and 2), the pipes and the drawing thread.
class TerminalView final : public View {
 public:
  TerminalView(bool quiet, int tty, Size size) : quiet_(quiet), utf8_(LocaleIsUtf8()), tty_(tty), size_(size) {
    rows_.store(size.rows);
  }

  // Redirects the output and starts drawing. False (and nothing changed)
  // if a pipe cannot be had.
  bool Start() {
    int out[2], wake[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    int err[2] = {-1, -1};
    if (isatty(STDERR_FILENO) && SameTerminal(STDERR_FILENO, tty_) && pipe2(err, O_CLOEXEC) == 0) {
      saved_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
      if (saved_err_ < 0) {  // fd 2 could not be put back: leave it alone
        close(err[0]);
        close(err[1]);
        err[0] = err[1] = -1;
      }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out[1], STDOUT_FILENO);
    close(out[1]);
    out_.fd = out[0];
    out_.commentary = true;
    if (err[0] >= 0) {
      dup2(err[1], STDERR_FILENO);
      close(err[1]);
      err_.fd = err[0];
    }
    for (int fd : {out_.fd, err_.fd})
      if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    wake_[0] = wake[0];
    wake_[1] = wake[1];
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  ~TerminalView() override {
    Close();
    for (int fd : {out_.fd, err_.fd, wake_[0], wake_[1], saved_err_, tty_})
      if (fd >= 0) close(fd);
  }

  void SetStatus(const std::string& text) override {
    std::string shown = EscapeControls(text, utf8_);
    const std::optional<Listening> listening = ParseListening(text);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      status_.swap(shown);
      if (listening) port_ = listening->port;
    }
    Wake();
  }

  void SetAddresses(const std::vector<std::string>& addresses) override {
    std::vector<std::string> shown;
    for (const std::string& a : addresses) shown.push_back(EscapeControls(a, utf8_));
    {
      std::lock_guard<std::mutex> hold(mutex_);
      addresses_.swap(shown);
    }
    Wake();
  }

  void SetLevel(int indicator, int level) override {
    const int which = indicator == 1 ? 1 : 0;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const bool same = MeterCells(levels_[which]) == MeterCells(level);
      levels_[which] = level;
      if (same) return;  // nothing to redraw
    }
    Wake();
  }

  void SetTag(const std::string& tag) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      tag_ = tag;
    }
    Wake();
  }

  void Resize() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      resized_ = true;
    }
    Wake();
  }

  void Close() override {
    if (!thread_.joinable()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    // fds 1 and 2 back to the terminal; what is in the pipes is drawn below.
    dup2(tty_, STDOUT_FILENO);
    if (saved_err_ >= 0) dup2(saved_err_, STDERR_FILENO);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closing_ = true;
    }
    Wake();
    thread_.join();
  }

  void Abandon() noexcept override {
    const std::string text = vt::TearDownText(rows_.load()) + "\r\n";
    if (write(tty_, text.data(), text.size()) < 0) {
    }
    dup2(tty_, STDOUT_FILENO);
    if (saved_err_ >= 0) dup2(saved_err_, STDERR_FILENO);
  }

 private:
  struct Stream {
    int fd = -1;  // the pipe's read end, -1 once it has ended
    bool commentary = false;
    std::string pending;  // a line not yet ended
  };

  void Wake() {
    const char one = 1;
    if (write(wake_[1], &one, 1) < 0) {  // full: a wake is pending anyway
    }
  }

  // The drawing thread.
  void Run() {
    Write(vt::SetUpText(size_.rows));
    DrawBar();
    for (;;) {
      pollfd fds[3] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) Read(out_);
      if (fds[1].revents != 0) Read(err_);
      if (fds[2].revents != 0) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      bool closing, resized;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        closing = closing_;
        resized = resized_;
        resized_ = false;
      }
      if (resized) Relayout();
      if (closing) break;
      DrawBar();
    }
    // Everything written before Close is in the pipes by now.
    Read(out_);
    Read(err_);
    Finish(out_);
    Finish(err_);
    Write(vt::TearDownText(size_.rows));
  }

  // Takes what a pipe holds and shows its complete lines.
  void Read(Stream& stream) {
    if (stream.fd < 0) return;
    char buffer[16384];
    std::string shown;
    for (;;) {
      const ssize_t n = read(stream.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {  // the write end is closed
        close(stream.fd);
        stream.fd = -1;
      }
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n' || stream.pending.size() >= kMaxPending) {
          AddLine(stream, shown);
          if (buffer[i] == '\n') continue;
        }
        stream.pending += buffer[i];
      }
    }
    Write(shown);
  }

  void AddLine(Stream& stream, std::string& shown) {
    if (!(stream.commentary && quiet_)) shown += vt::CommentaryLine(EscapeControls(stream.pending, utf8_));
    stream.pending.clear();
  }

  // A last line without a line end.
  void Finish(Stream& stream) {
    std::string shown;
    if (!stream.pending.empty()) AddLine(stream, shown);
    Write(shown);
  }

  void Relayout() {
    const Size now = TerminalSize(tty_);
    if (now.rows < 2 || now.columns < 2) return;
    const std::string text = vt::RelayoutText(size_.rows, now.rows);
    size_ = now;
    rows_.store(now.rows);
    drawn_.clear();
    Write(text);
  }

  void DrawBar() {
    BarContent content;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      content.status = status_;
      content.addresses = addresses_;
      content.port = port_;
      content.tag = tag_;
      content.in_level = levels_[0];
      content.out_level = levels_[1];
    }
    std::string bar = RenderBar(content, static_cast<std::size_t>(size_.columns), utf8_);
    if (bar == drawn_) return;
    drawn_ = bar;
    Write(vt::BarText(size_.rows, bar));
  }

  void Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(tty_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the terminal is gone; nothing more to show
      done += static_cast<std::size_t>(n);
    }
  }

  const bool quiet_, utf8_;
  const int tty_;       // the terminal, as fd 1 was
  int saved_err_ = -1;  // fd 2 as it was, when it is redirected too
  Stream out_, err_;    // the drawing thread's
  int wake_[2] = {-1, -1};

  std::mutex mutex_;
  std::string status_ = "starting";     // guarded by mutex_, escaped
  std::string tag_;                     // guarded by mutex_
  std::vector<std::string> addresses_;  // guarded by mutex_, escaped
  unsigned port_ = 0;                   // guarded by mutex_: the server port, once known
  int levels_[2] = {0, 0};              // guarded by mutex_
  bool resized_ = false;                // guarded by mutex_
  bool closing_ = false;                // guarded by mutex_

  Size size_;                 // the drawing thread's
  std::string drawn_;         // the drawing thread's: the bar on the screen
  std::atomic<int> rows_{0};  // size_.rows, for Abandon
  std::thread thread_;
};

}  // namespace

std::unique_ptr<View> MakeTerminalView(bool quiet) {
  if (!isatty(STDOUT_FILENO)) return nullptr;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return nullptr;
  const Size size = TerminalSize(STDOUT_FILENO);
  if (size.rows < 3 || size.columns < 20) return nullptr;
  const int tty = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (tty < 0) return nullptr;
  auto view = std::make_unique<TerminalView>(quiet, tty, size);
  if (!view->Start()) return nullptr;
  return view;
}

}  // namespace kotu_hub
