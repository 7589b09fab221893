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
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/hub/cursor_controls.h"
#include "apps/hub/escape.h"
#include "apps/hub/remote_table.h"
#include "apps/hub/terminal_drawing.h"
#include "apps/hub/view.h"

namespace kotu_hub {

namespace {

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

// Shown once at the start when the view reads keys.
constexpr const char* kKeysLine =
    "kotu-hub: keys: r shows or hides who is connected, p sends a MIDI panic; in the table up and down select a "
    "remote, a admits it (--ask), d forgets it";

// Owns the redirection of fds 1 (and 2), the pipes and the drawing thread.
class TerminalView final : public View {
 public:
  TerminalView(bool quiet, bool keys, int tty, Size size)
      : keys_(keys),
        utf8_(LocaleIsUtf8()),
        tty_(tty),
        out_{-1, StreamLines(!quiet, utf8_)},
        err_{-1, StreamLines(true, utf8_)},
        bar_(utf8_),
        size_(size) {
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
    if (err[0] >= 0) {
      dup2(err[1], STDERR_FILENO);
      close(err[1]);
      err_.fd = err[0];
    }
    for (int fd : {out_.fd, err_.fd})
      if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    wake_[0] = wake[0];
    wake_[1] = wake[1];
    // Single keys from the same terminal, unechoed; Ctrl-C stays a signal.
    if (keys_ && isatty(STDIN_FILENO) && SameTerminal(STDIN_FILENO, tty_) &&
        tcgetattr(STDIN_FILENO, &saved_mode_) == 0) {
      termios raw = saved_mode_;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        keys_fd_ = STDIN_FILENO;
        reads_keys_.store(true);
        mode_changed_.store(true);
      }
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  ~TerminalView() override {
    Close();
    for (int fd : {out_.fd, err_.fd, wake_[0], wake_[1], saved_err_, tty_})
      if (fd >= 0) close(fd);
  }

  void SetStatus(const std::string& text) override {
    bar_.SetStatus(text);
    Wake();
  }

  void SetAddresses(const std::vector<std::string>& addresses) override {
    bar_.SetAddresses(addresses);
    Wake();
  }

  void SetLevel(int indicator, int level) override {
    if (bar_.SetLevel(indicator, level)) Wake();
  }

  void SetTag(const std::string& tag) override {
    bar_.SetTag(tag);
    Wake();
  }

  void SetDetail(const std::string& detail) override {
    bar_.SetDetail(detail);
    Wake();
  }

  void SetRemoteRows(std::function<std::vector<RemoteRow>()> rows) override {
    std::lock_guard<std::mutex> hold(mutex_);
    remote_rows_ = std::move(rows);
  }

  void SetPanic(std::function<void()> panic) override {
    // Waits for a panic under way, so that none runs after this returns.
    std::lock_guard<std::mutex> hold(panic_mutex_);
    panic_ = std::move(panic);
  }

  void SetRowActions(RowActions actions) override {
    // Waits for an action under way, so that none runs after this returns.
    std::lock_guard<std::mutex> hold(panic_mutex_);
    row_actions_ = std::move(actions);
  }

  bool ReadsKeys() const override { return reads_keys_.load(); }

  void RemotesChanged() override {
    if (table_shown_.load()) Wake();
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
    RestoreKeys();
  }

  void Abandon() noexcept override {
    RestoreKeys();
    const std::string text = vt::TearDownText(rows_.load()) + "\r\n";
    if (write(tty_, text.data(), text.size()) < 0) {
    }
    dup2(tty_, STDOUT_FILENO);
    if (saved_err_ >= 0) dup2(saved_err_, STDERR_FILENO);
  }

 private:
  void RestoreKeys() noexcept {
    if (mode_changed_.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode_);
  }

  // What a key does: r shows or hides the remotes table, p sends the panic;
  // while the table shows, the arrows up and down (ESC [ A, ESC [ B, or
  // ESC O A and ESC O B in the terminal's application mode) move the
  // selection, a admits the selected remote and d forgets it. A sequence
  // may come split over reads.
  void Key(char key) {
    if (escape_ == 1) {
      escape_ = key == '[' || key == 'O' ? 2 : 0;
      return;
    }
    if (escape_ == 2) {
      escape_ = 0;
      if (key == 'A') MoveSelection(-1);
      if (key == 'B') MoveSelection(+1);
      return;
    }
    if (key == '\x1b') {
      escape_ = 1;
    } else if (key == 'r' || key == 'R') {
      table_shown_.store(!table_shown_.load());
    } else if (key == 'p' || key == 'P') {
      std::lock_guard<std::mutex> hold(panic_mutex_);
      if (panic_) panic_();
    } else if (key == 'a' || key == 'A' || key == 'd' || key == 'D') {
      if (!table_shown_.load()) return;
      const std::vector<RemoteRow> rows = CurrentRows();
      const std::size_t at = SelectedIndex(rows);
      if (at == kNoRow) return;
      std::lock_guard<std::mutex> hold(panic_mutex_);
      const auto& action = key == 'a' || key == 'A' ? row_actions_.admit : row_actions_.forget;
      if (action) action(rows[at]);
    }
  }

  std::vector<RemoteRow> CurrentRows() {
    std::function<std::vector<RemoteRow>()> rows_of;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      rows_of = remote_rows_;
    }
    return rows_of ? rows_of() : std::vector<RemoteRow>{};
  }

  // Where the selected remote is in `rows`. One that has gone leaves the
  // selection on the row now in its place. kNoRow before any selection.
  std::size_t SelectedIndex(const std::vector<RemoteRow>& rows) {
    if (!has_selection_ || rows.empty()) return kNoRow;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == selected_id_) {
        selected_at_ = i;
        return i;
      }
    }
    selected_at_ = std::min(selected_at_, rows.size() - 1);
    selected_id_ = rows[selected_at_].id;
    return selected_at_;
  }

  void MoveSelection(int step) {
    if (!table_shown_.load()) return;
    const std::vector<RemoteRow> rows = CurrentRows();
    if (rows.empty()) return;
    std::size_t at = SelectedIndex(rows);
    if (at == kNoRow) {
      at = step > 0 ? 0 : rows.size() - 1;
    } else if (step < 0) {
      at = at > 0 ? at - 1 : 0;
    } else {
      at = std::min(at + 1, rows.size() - 1);
    }
    has_selection_ = true;
    selected_at_ = at;
    selected_id_ = rows[at].id;
  }

  void ReadKeys() {
    char keys[64];
    const ssize_t n = read(keys_fd_, keys, sizeof keys);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {  // the terminal is gone
      keys_fd_ = -1;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) Key(keys[i]);
  }

  struct Stream {
    int fd;  // the pipe's read end, -1 once it has ended
    StreamLines lines;
  };

  void Wake() {
    const char one = 1;
    if (write(wake_[1], &one, 1) < 0) {  // full: a wake is pending anyway
    }
  }

  // The drawing thread.
  void Run() {
    Write(vt::SetUpText(size_.rows));
    if (keys_fd_ >= 0) Write(vt::CommentaryLine(kKeysLine));
    DrawBar();
    for (;;) {
      pollfd fds[4] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}, {keys_fd_, POLLIN, 0}};
      // While the table shows, once a second for its LAST HEARD column.
      if (poll(fds, 4, table_shown_.load() ? 1000 : -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) Read(out_);
      if (fds[1].revents != 0) Read(err_);
      if (fds[3].revents != 0) ReadKeys();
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
      DrawTable();
      DrawBar();
    }
    ShowTableRows(0);
    // Everything written before Close is in the pipes by now.
    Read(out_);
    Read(err_);
    Write(out_.lines.Finish());
    Write(err_.lines.Finish());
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
      shown += stream.lines.Add(buffer, static_cast<std::size_t>(n));
    }
    Write(shown);
  }

  void Relayout() {
    const Size now = TerminalSize(tty_);
    if (now.rows < 2 || now.columns < 2) return;
    const std::string text = vt::RelayoutText(size_.rows, now.rows);
    size_ = now;
    table_rows_ = 0;  // the table is drawn again below the new region
    drawn_table_.clear();
    rows_.store(now.rows);
    bar_.Forget();
    Write(text);
  }

  // Sets aside `k` rows above the bar for the table: the commentary's
  // scroll region ends above them, and what it held moves up out of their
  // way. The cursor stays where the next commentary line goes.
  void ShowTableRows(int k) {
    if (k == table_rows_) return;
    const int old_bottom = size_.rows - 1 - table_rows_, new_bottom = size_.rows - 1 - k;
    std::string text;
    if (new_bottom < old_bottom) {
      text += vt::MoveTo(old_bottom) + std::string(static_cast<std::size_t>(old_bottom - new_bottom), '\n');
      text += vt::ScrollRegion(new_bottom) + vt::MoveTo(new_bottom);
    } else {
      text += vt::kSaveCursor;
      for (int row = old_bottom + 1; row <= new_bottom; ++row) text += vt::MoveTo(row) + vt::kClearLine;
      text += vt::ScrollRegion(new_bottom) + vt::kRestoreCursor;
    }
    table_rows_ = k;
    drawn_table_.clear();
    Write(text);
  }

  void DrawTable() {
    std::function<std::vector<RemoteRow>()> rows_of;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      rows_of = remote_rows_;
    }
    if (!table_shown_.load() || !rows_of) {
      ShowTableRows(0);
      return;
    }
    const std::vector<RemoteRow> rows = rows_of();
    const std::size_t selected = SelectedIndex(rows);
    std::vector<std::string> lines =
        RenderRemoteTable(rows, std::chrono::steady_clock::now(), static_cast<std::size_t>(size_.columns), utf8_,
                          LocalTimeOfDay, selected);
    // At least two rows stay for the commentary. When the rows do not all
    // fit, those shown include the selected one.
    const std::size_t room = size_.rows > 4 ? static_cast<std::size_t>(size_.rows - 4) : 0;
    if (lines.size() > room && room > 2) {
      const std::size_t visible = room - 2, hidden = lines.size() - 1 - visible;
      const std::size_t first = selected != kNoRow && selected >= visible ? selected - visible + 1 : 0;
      std::vector<std::string> shown = {lines[0]};
      shown.insert(shown.end(), lines.begin() + static_cast<std::ptrdiff_t>(1 + first),
                   lines.begin() + static_cast<std::ptrdiff_t>(1 + first + visible));
      shown.push_back(" (" + std::to_string(hidden) + " more)");
      lines = std::move(shown);
    } else if (lines.size() > room && room > 0) {
      const std::size_t hidden = lines.size() - room + 1;
      lines.resize(room - 1);
      lines.push_back(" (" + std::to_string(hidden) + " more)");
    } else if (room == 0) {
      lines.clear();
    }
    ShowTableRows(static_cast<int>(lines.size()));
    if (lines == drawn_table_) return;
    std::string text = vt::kSaveCursor;
    const int first = size_.rows - static_cast<int>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
      text += vt::MoveTo(first + static_cast<int>(i)) + vt::kClearLine +
              (i == 0                      ? vt::kUnderline
               : lines[i].starts_with(">") ? vt::kReverse
                                           : "") +
              lines[i] + vt::kPlain;
    text += vt::kRestoreCursor;
    drawn_table_ = lines;
    Write(text);
  }

  void DrawBar() { Write(bar_.Redraw(size_.rows, size_.columns)); }

  void Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(tty_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the terminal is gone; nothing more to show
      done += static_cast<std::size_t>(n);
    }
  }

  const bool keys_, utf8_;
  const int tty_;       // the terminal, as fd 1 was
  int saved_err_ = -1;  // fd 2 as it was, when it is redirected too
  Stream out_, err_;    // the drawing thread's
  int wake_[2] = {-1, -1};
  BarDrawing bar_;

  std::mutex mutex_;
  bool resized_ = false;  // guarded by mutex_
  bool closing_ = false;  // guarded by mutex_

  Size size_;                 // the drawing thread's
  std::atomic<int> rows_{0};  // size_.rows, for Abandon
  std::thread thread_;

  // Keys and the remotes table.
  int keys_fd_ = -1;  // standard input while it gives keys; the drawing thread's
  termios saved_mode_{};
  std::atomic<bool> mode_changed_{false};
  std::atomic<bool> table_shown_{false};
  std::function<std::vector<RemoteRow>()> remote_rows_;  // guarded by mutex_
  std::mutex panic_mutex_;
  std::function<void()> panic_;  // guarded by panic_mutex_
  RowActions row_actions_;       // guarded by panic_mutex_
  std::atomic<bool> reads_keys_{false};
  // The drawing thread's: a sequence of keys under way (1: after ESC, 2:
  // after ESC [ or ESC O), and the selected row, by its remote and where it
  // was.
  int escape_ = 0;
  bool has_selection_ = false;
  RemoteId selected_id_{};
  std::size_t selected_at_ = 0;
  int table_rows_ = 0;                    // the drawing thread's: rows the table takes
  std::vector<std::string> drawn_table_;  // the drawing thread's: the table on the screen
};

}  // namespace

std::unique_ptr<View> MakeTerminalView(bool quiet, bool keys) {
  if (!isatty(STDOUT_FILENO)) return nullptr;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return nullptr;
  const Size size = TerminalSize(STDOUT_FILENO);
  if (size.rows < 3 || size.columns < 20) return nullptr;
  const int tty = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (tty < 0) return nullptr;
  auto view = std::make_unique<TerminalView>(quiet, keys, tty, size);
  if (!view->Start()) return nullptr;
  return view;
}

}  // namespace kotu_hub
