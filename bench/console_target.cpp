/*
 * Switches the process's standard output between a file and /dev/null by replacing descriptor 1,
 * so code that prints to stdout needs no change. Init must come before the first switch, while
 * descriptor 1 still leads to the original output that the report keeps.
 */
#include "bench/console_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kotu::bench {

namespace {
std::FILE* report = nullptr;

void Redirect(int fd, int mode) {
  // Text still buffered belongs to the old target; flushed after dup2 it would land in the new
  // one.
  std::fflush(stdout);
  if (dup2(fd, 1) < 0) throw std::runtime_error("dup2");
  // Descriptor 1 now holds the target open.
  close(fd);
  std::setvbuf(stdout, nullptr, mode, mode == _IOFBF ? BUFSIZ : 0);
}
}  // namespace

void ConsoleTarget::Init() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  report = fdopen(dup(1), "w");
  if (report == nullptr) throw std::runtime_error("fdopen");
  std::setvbuf(report, nullptr, _IOLBF, 0);
}

std::FILE* ConsoleTarget::Report() { return report; }

void ConsoleTarget::ToFile(const std::string& path, bool line_buffered) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  Redirect(fd, line_buffered ? _IOLBF : _IOFBF);
}

void ConsoleTarget::Discard() {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /dev/null");
  Redirect(fd, _IOLBF);
}

// A running total, so a run's cost is the difference of two readings; 0 if the entry cannot be
// read.
std::uint64_t ConsoleTarget::WriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return 0;
}

std::uint64_t CountLines(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::uint64_t lines = 0;
  char buffer[1 << 16];
  while (f.read(buffer, sizeof buffer) || f.gcount() > 0) {
    const auto got = static_cast<std::size_t>(f.gcount());
    for (std::size_t i = 0; i < got; ++i) lines += buffer[i] == '\n';
    // A short last read fails but still delivers bytes, so they are counted before leaving.
    if (!f) break;
  }
  return lines;
}

}  // namespace kotu::bench
