// The benchmark's report: a table on the console (hub, floor and their
// ratio per scenario, the targets beside them), a CSV for the plot, and the
// same tables in Markdown.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bench/figures.h"

namespace kotu::bench {

struct ProbeResults {
  // Idle: the CPU time and wake-ups of every thread but the measuring one
  // over a quiet spell with a hub running and remotes joined.
  bool idle_measured = false;
  int idle_remotes = 0;
  double idle_seconds = 0, idle_cpu_ms = 0;
  unsigned long idle_wakeups = 0;
  // Dispose, in seconds: with no activity decay running, and right after a datagram.
  std::vector<double> dispose_plain, dispose_decaying;
  struct Memory {
    int remotes = 0;
    double heap_bytes = 0;    // heap in use beyond that of the hub with no remote
    double rss_bytes = 0;     // resident set, likewise
    double join_seconds = 0;  // to join the remotes added since the previous row
  };
  std::vector<Memory> memory;
};

struct RunSettings {
  double seconds = 0;
  int rounds = 0;
  std::string machine;  // one line: CPUs, model, kernel
  std::string command;  // how it was run
};

void PrintReport(std::FILE* out, const RunSettings& settings, const std::vector<Scenario>& scenarios,
                 const ProbeResults& probes);
void WriteCsv(const std::string& path, const std::vector<Scenario>& scenarios);
void WriteMarkdown(const std::string& path, const RunSettings& settings, const std::vector<Scenario>& scenarios,
                   const ProbeResults& probes);

// "15 CPUs (nproc), AMD EPYC, Linux 6.1.0"
std::string DescribeMachine();

}  // namespace kotu::bench
