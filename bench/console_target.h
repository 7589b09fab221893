// Where the engine's commentary (standard output) goes during a run, and
// what it costs in write calls. The benchmark's own report goes to the
// standard output it was started with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kotu::bench {

// Process-wide: file descriptor 1 is the engine's standard output.
class ConsoleTarget {
 public:
  // Keeps the original standard output for the report, and makes stdout
  // line-buffered, as kotu-hub does for a log that is read as it grows.
  static void Init();
  static std::FILE* Report();

  // The commentary is appended to `path` (truncated first), as a service's
  // log: line by line (as kotu-hub sets its output), or in blocks (the C
  // library's default for a file).
  static void ToFile(const std::string& path, bool line_buffered = true);
  // The commentary is discarded (/dev/null), still line by line.
  static void Discard();

  // write-like system calls the process has made so far (/proc/self/io).
  static std::uint64_t WriteCalls();
};

// Lines (line feeds) in the file at `path`.
std::uint64_t CountLines(const std::string& path);

}  // namespace kotu::bench
