#include "tests/support/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace kotu::testing {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int Redirect(int fd, std::string& path, const char* name) {
  char templ[64];
  std::snprintf(templ, sizeof templ, "/tmp/kotu-%s-XXXXXX", name);
  int file = mkstemp(templ);
  path = templ;
  int saved = dup(fd);
  dup2(file, fd);
  close(file);
  return saved;
}

}  // namespace

Console::Console() {
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = Redirect(1, out_path_, "out");
  saved_err_ = Redirect(2, err_path_, "err");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

Console::~Console() {
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "---- captured stdout ----\n%s\n---- captured stderr ----\n%s\n----\n", Out().c_str(),
                 Err().c_str());
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

std::string Console::Out() const {
  std::fflush(stdout);
  return ReadAll(out_path_);
}

std::string Console::Err() const {
  std::fflush(stderr);
  return ReadAll(err_path_);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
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

bool Console::WaitForLine(const std::string& line, int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (CountLine(line) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool Console::WaitForText(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> ServerLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("auto-discover") != std::string::npos || l.find("Auto-discover") != std::string::npos ||
        l.rfind("Sending \"PONG", 0) == 0)
      continue;
    out.push_back(l);
  }
  return out;
}

}  // namespace kotu::testing
