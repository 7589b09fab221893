/*
 * Sends descriptors 1 and 2 into temporary files and reads those files back by path while they are
 * still being written. The constructor keeps duplicates of the old descriptors, and the destructor
 * puts them back before it reports and deletes the files. A read waits for the engine's queued
 * lines where the build can see them, flushes the C stream, then loads the whole file. Nothing is
 * consumed by reading, so the line lists, counts and waits each start again from the first
 * captured byte.
 */
#include "tests/support/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>

// Where the C runtimes differ: descriptors, temporary files, buffering.
#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef KOTU_TEST_CONSOLE_SEES_QUEUES
#include "engine/line_queue.h"
#endif

namespace kotu::testing {

namespace {

#ifdef _WIN32
// Opens a new temporary file in text mode, as a program's standard streams
// are by default.
int OpenTemporary(std::string& path) {
  char dir[MAX_PATH], file[MAX_PATH];
  // With 0 as its third argument GetTempFileNameA picks a unique name and creates the file, so the
  // open below finds it existing and truncates it.
  if (GetTempPathA(sizeof dir, dir) == 0 || GetTempFileNameA(dir, "kotu", 0, file) == 0)
    throw std::runtime_error("no temporary file for the console");
  path = file;
  // _SH_DENYNO lets ReadAll open the same file while this descriptor still writes to it.
  return _sopen(file, _O_RDWR | _O_CREAT | _O_TRUNC | _O_TEXT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
}
int Dup(int fd) { return _dup(fd); }
int Dup2(int from, int to) { return _dup2(from, to); }
int Close(int fd) { return _close(fd); }
void Remove(const std::string& path) { DeleteFileA(path.c_str()); }
constexpr int kStdoutBuffering = _IONBF;
#else
int OpenTemporary(std::string& path) {
  char name[] = "/tmp/kotu-console-XXXXXX";
  const int fd = mkstemp(name);
  // Copied only after mkstemp, which replaces the X's in `name` in place.
  path = name;
  return fd;
}
int Dup(int fd) { return dup(fd); }
int Dup2(int from, int to) { return dup2(from, to); }
int Close(int fd) { return close(fd); }
void Remove(const std::string& path) { unlink(path.c_str()); }
constexpr int kStdoutBuffering = _IOLBF;
#endif

// Binary mode keeps "\r\n" as written, which RawOut() relies on. A file that cannot be opened
// reads as empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// `text` with each kConsoleLineEnd as "\n".
std::string WithPlainLineEnds(const std::string& text) {
  if (kConsoleLineEnd == "\n") return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // With "\r\n" as the line end, "a\r\nb" matches at index 1, adds "\n" and goes on at index 3.
    // A "\r" on its own does not match and is kept.
    if (text.compare(i, kConsoleLineEnd.size(), kConsoleLineEnd) == 0) {
      out += '\n';
      i += kConsoleLineEnd.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Points `fd` at a new temporary file, named in `path`; returns a duplicate
// of what `fd` was.
int Redirect(int fd, std::string& path) {
  const int target = OpenTemporary(path);
  if (target < 0) throw std::runtime_error("cannot open a temporary file for the console");
  // Duplicated before Dup2, which closes whatever `fd` referred to; the caller owns the result and
  // needs it to restore the stream.
  const int saved = Dup(fd);
  Dup2(target, fd);
  // `fd` now refers to the same open file, so the extra descriptor can go without closing the
  // file.
  Close(target);
  return saved;
}

// The "auto-discover" spellings count anywhere in the line, the PONG text only at its start: rfind
// with position 0 tries no later place.
bool IsDiscoveryLine(const std::string& l) {
  return l.find("auto-discover") != std::string::npos || l.find("Auto-discover") != std::string::npos ||
         l.rfind("Sending \"PONG", 0) == 0;
}

}  // namespace

Console::Console() {
  // Text still buffered from before the capture must leave now, or it would end up in the
  // temporary files.
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = Redirect(1, out_path_);
  saved_err_ = Redirect(2, err_path_);
  std::setvbuf(stdout, nullptr, kStdoutBuffering, 0);
}

Console::~Console() {
  // Flushed while 1 and 2 still point at the files; after the restore, buffered text would go to
  // the real streams.
  std::fflush(stdout);
  std::fflush(stderr);
  Dup2(saved_out_, 1);
  Dup2(saved_err_, 2);
  Close(saved_out_);
  Close(saved_err_);
  // Comes after the restore so that the report reaches the real stderr. Out() and Err() read by
  // path and still work here, which is why the files are removed last.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- captured stdout ----\n%s\n---- captured stderr ----\n%s\n----\n", Out().c_str(),
                 Err().c_str());
  }
  Remove(out_path_);
  Remove(err_path_);
}

// The engine writes its lines on a thread of its own: those printed so far
// are read once that thread has written them (or, where lines keep coming,
// after a while).
// A test program that links the library statically sees its queues; one
// that uses the shared library reads what has been written.
static void AwaitQueuedLines() {
#ifdef KOTU_TEST_CONSOLE_SEES_QUEUES
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (kotu_native::UnwrittenLines() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
}

std::string Console::RawOut() const {
  // Waiting comes before flushing, so that text which reached stdout's buffer during the wait is
  // in the file too.
  AwaitQueuedLines();
  std::fflush(stdout);
  return ReadAll(out_path_);
}

std::string Console::Out() const { return WithPlainLineEnds(RawOut()); }

std::string Console::Err() const {
  AwaitQueuedLines();
  std::fflush(stderr);
  return WithPlainLineEnds(ReadAll(err_path_));
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final "\n" starts no extra line: "a\n\nb\n" gives "a", "", "b". Text without a final "\n"
  // keeps its unfinished last line, and empty text gives no lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Console::OutLines() const { return SplitLines(Out()); }
std::vector<std::string> Console::ErrLines() const { return SplitLines(Err()); }

int Console::CountLine(const std::string& line) const {
  auto lines = OutLines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The output is looked at before the clock, so a timeout of zero still checks once and a `count`
// of zero succeeds at once. Each look may itself wait for queued lines, so the call can outlast
// `timeout`.
bool Console::WaitForLine(const std::string& line, int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountLine(line) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Console::WaitForText(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches the text as a whole rather than by line, so `text` may be part of a line or span
  // several joined by "\n".
  while (Out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Uses the same test as DiscoveryLines, negated, so each line lands in exactly one of the two
// results.
std::vector<std::string> ServerLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (!IsDiscoveryLine(l)) out.push_back(l);
  return out;
}

std::vector<std::string> DiscoveryLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (IsDiscoveryLine(l)) out.push_back(l);
  return out;
}

}  // namespace kotu::testing
