// The view on a Windows console that takes virtual-terminal sequences
// (Windows 10 and later): a status bar on the last line, the commentary
// scrolling above it, drawn with the same cursor controls as on a POSIX
// terminal. Virtual terminal processing and the UTF-8 code page are turned
// on for the console and put back as they were when the view closes.
//
// As on POSIX, everything that reaches the console is written by one drawing
// thread: standard output (the library's printf) and, when it is the console
// too, standard error are redirected into pipes. A pipe cannot be waited on
// beside an event, so a reading thread per pipe takes what arrives and wakes
// the drawing thread. The console tells no one of a resize; the drawing
// thread looks at its size when it wakes and at least every half second.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/hub/cursor_controls.h"
#include "apps/hub/terminal_drawing.h"
#include "apps/hub/view.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace kotu_hub {

namespace {

constexpr DWORD kSizeCheckMs = 500;

struct Size {
  int rows = 0, columns = 0;
};

Size ConsoleSize(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info)) return {};
  return {info.srWindow.Bottom - info.srWindow.Top + 1, info.srWindow.Right - info.srWindow.Left + 1};
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// One redirected stream: C runtime fd `fd` (1 or 2) into a pipe. Owns the
// pipe's read end, the saved fd and the reading thread.
class Redirect {
 public:
  Redirect(int fd, DWORD std_handle) : fd_(fd), std_handle_(std_handle) {}
  ~Redirect() {
    Restore();
    if (reader_.joinable()) reader_.join();
    if (read_end_ != nullptr) CloseHandle(read_end_);
  }

  // Points `fd` at a new pipe and starts reading it; `arrived` runs on the
  // reading thread after each piece is added to what Take() returns. False
  // (and nothing changed) if that cannot be done.
  bool Start(std::function<void()> arrived) {
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end_, &write_end, nullptr, 0)) return false;
    const int pipe_fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
    saved_ = _dup(fd_);
    if (pipe_fd < 0 || saved_ < 0) {
      if (pipe_fd >= 0) _close(pipe_fd);
      if (saved_ >= 0) _close(saved_);
      saved_ = -1;
      CloseHandle(read_end_);
      read_end_ = nullptr;
      return false;
    }
    saved_handle_ = GetStdHandle(std_handle_);
    _dup2(pipe_fd, fd_);
    _close(pipe_fd);
    _setmode(fd_, _O_BINARY);  // line ends as the library writes them
    SetStdHandle(std_handle_, reinterpret_cast<HANDLE>(_get_osfhandle(fd_)));
    arrived_ = std::move(arrived);
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  // Points `fd` back where it was; the pipe's write end closes with it, so
  // the reading thread comes to the end. Any thread (also Abandon).
  void Restore() {
    if (saved_ < 0) return;
    _dup2(saved_, fd_);
    _close(saved_);
    saved_ = -1;
    _setmode(fd_, _O_TEXT);
    SetStdHandle(std_handle_, saved_handle_);
  }

  // Joins the reading thread once the write end is closed.
  void Join() {
    if (reader_.joinable()) reader_.join();
  }

  // What has arrived since the last call.
  std::string Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string taken;
    taken.swap(arrived_text_);
    return taken;
  }

 private:
  void Read() {
    char buffer[16384];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(read_end_, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        arrived_text_.append(buffer, n);
      }
      arrived_();
    }
    arrived_();
  }

  const int fd_;
  const DWORD std_handle_;
  HANDLE read_end_ = nullptr;
  int saved_ = -1;  // fd_ as it was
  HANDLE saved_handle_ = nullptr;
  std::function<void()> arrived_;
  std::mutex mutex_;
  std::string arrived_text_;  // guarded by mutex_
  std::thread reader_;
};

// Owns the console's settings while it runs, the redirections and the
// drawing thread.
class ConsoleView final : public View {
 public:
  ConsoleView(bool quiet, HANDLE console, DWORD saved_mode, UINT saved_code_page, Size size)
      : console_(console),
        saved_mode_(saved_mode),
        saved_code_page_(saved_code_page),
        wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        size_(size),
        out_lines_(!quiet, true),
        out_(1, STD_OUTPUT_HANDLE),
        err_(2, STD_ERROR_HANDLE) {
    rows_.store(size.rows);
  }

  bool Start() {
    if (wake_ == nullptr) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    if (!out_.Start([this] { SetEvent(wake_); })) return false;
    if (IsConsole(GetStdHandle(STD_ERROR_HANDLE))) err_.Start([this] { SetEvent(wake_); });
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  ~ConsoleView() override {
    Close();
    PutConsoleBack();
    if (wake_ != nullptr) CloseHandle(wake_);
    CloseHandle(console_);
  }

  void SetStatus(const std::string& text) override {
    bar_.SetStatus(text);
    SetEvent(wake_);
  }

  void SetAddresses(const std::vector<std::string>& addresses) override {
    bar_.SetAddresses(addresses);
    SetEvent(wake_);
  }

  void SetLevel(int indicator, int level) override {
    if (bar_.SetLevel(indicator, level)) SetEvent(wake_);
  }

  void SetTag(const std::string& tag) override {
    bar_.SetTag(tag);
    SetEvent(wake_);
  }

  void Close() override {
    if (!thread_.joinable()) return;
    std::fflush(stdout);
    std::fflush(stderr);
    out_.Restore();
    err_.Restore();
    out_.Join();
    err_.Join();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closing_ = true;
    }
    SetEvent(wake_);
    thread_.join();
    PutConsoleBack();
  }

  void Abandon() noexcept override {
    Write(vt::TearDownText(rows_.load()) + "\r\n");
    out_.Restore();
    err_.Restore();
    PutConsoleBack();
  }

 private:
  void PutConsoleBack() {
    if (put_back_.exchange(true)) return;
    SetConsoleMode(console_, saved_mode_);
    SetConsoleOutputCP(saved_code_page_);
  }

  // The drawing thread.
  void Run() {
    Write(vt::SetUpText(size_.rows));
    DrawBar();
    for (;;) {
      WaitForSingleObject(wake_, kSizeCheckMs);
      Show(out_.Take(), out_lines_);
      Show(err_.Take(), err_lines_);
      bool closing;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        closing = closing_;
      }
      const Size now = ConsoleSize(console_);
      if ((now.rows != size_.rows || now.columns != size_.columns) && now.rows >= 2 && now.columns >= 2) {
        Write(vt::RelayoutText(size_.rows, now.rows));
        size_ = now;
        rows_.store(now.rows);
        bar_.Forget();
      }
      if (closing) break;
      DrawBar();
    }
    Write(out_lines_.Finish());
    Write(err_lines_.Finish());
    Write(vt::TearDownText(size_.rows));
  }

  void Show(const std::string& text, StreamLines& lines) { Write(lines.Add(text.data(), text.size())); }

  void DrawBar() { Write(bar_.Redraw(size_.rows, size_.columns)); }

  void Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD n = 0;
      if (!WriteFile(console_, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0)
        return;  // the console is gone; nothing more to show
      done += n;
    }
  }

  const HANDLE console_;  // CONOUT$, the view's own handle of the console
  const DWORD saved_mode_;
  const UINT saved_code_page_;
  const HANDLE wake_;  // auto-reset: something arrived or changed
  std::atomic<bool> put_back_{false};

  BarDrawing bar_{true};
  std::mutex mutex_;
  bool closing_ = false;  // guarded by mutex_

  Size size_;                                      // the drawing thread's
  StreamLines out_lines_, err_lines_{true, true};  // the drawing thread's
  std::atomic<int> rows_{0};
  Redirect out_, err_;
  std::thread thread_;
};

}  // namespace

// Keys (the remotes table, the panic) are read on POSIX terminals only.
std::unique_ptr<View> MakeTerminalView(bool quiet, bool /*keys*/) {
  if (!IsConsole(GetStdHandle(STD_OUTPUT_HANDLE))) return nullptr;
  const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return nullptr;
  DWORD mode = 0;
  const Size size = ConsoleSize(console);
  if (!GetConsoleMode(console, &mode) || size.rows < 3 || size.columns < 20 ||
      !SetConsoleMode(console, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    CloseHandle(console);  // no virtual terminal here: the line view
    return nullptr;
  }
  const UINT code_page = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  auto view = std::make_unique<ConsoleView>(quiet, console, mode, code_page, size);
  if (!view->Start()) return nullptr;  // the destructor puts the console back
  return view;
}

}  // namespace kotu_hub
