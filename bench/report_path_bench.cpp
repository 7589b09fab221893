// kotu-report-bench: what one report to the host costs the reporting thread
// (send_midi_message into a counting callback, a console line into a sink
// that does nothing), alone and while other threads report as fast as they
// can, and how often the reporting thread slept on the way (voluntary
// context switches: a contended mutex sleeps, the lock-free reads never do).
// No sockets, no root. Usage: kotu-report-bench [calls per round]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/console.h"
#include "host/bridge.h"
#include "host/kotu_cli.h"

namespace {

using Clock = std::chrono::steady_clock;

long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000000;
  constexpr int kRounds = 7;
  KoTUCLI::KoTU component;
  std::atomic<unsigned long> count{0};
  component.SendMidiMessageCallback = [&](int, int, int) { count.fetch_add(1, std::memory_order_relaxed); };
  component.SetIndicatorLevelCallback = [&](int, int) { count.fetch_add(1, std::memory_order_relaxed); };
  component.ConsoleLineCallback = [](KoTUCLI::ConsoleStream, KoTUCLI::ConsoleLineKind, std::string_view) {};
  std::printf(
      "| other reporting threads | send_midi_message, median of %d rounds (ns) | console line to a sink (ns) "
      "| sleeps in %d reports |\n|---|---|---|---|\n",
      kRounds, kRounds * calls);
  for (int others : {0, 1, 3}) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < others; ++i) {
      threads.emplace_back([&stop, i] {
        while (!stop.load(std::memory_order_relaxed)) {
          if (i % 2 == 1) {
            KoTUCLI::set_indicator_level(0, 1);
          } else {
            kotu_native::PrintLine(kotu_native::LineKind::Traffic, "Note on: %i (velocity: %i)\n", 60, 100);
          }
        }
      });
    }
    std::vector<double> per_call;
    const long switches0 = VoluntarySwitches();
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = Clock::now();
      for (int i = 0; i < calls; ++i) KoTUCLI::send_midi_message(144, 60, 100);
      per_call.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls);
    }
    const long sleeps = VoluntarySwitches() - switches0;
    const auto t0 = Clock::now();
    const int lines = calls / 4;
    for (int i = 0; i < lines; ++i) kotu_native::PrintLine(kotu_native::LineKind::Traffic, "Received %i bytes.\n", 3);
    const double per_line = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / lines;
    stop.store(true);
    for (auto& thread : threads) thread.join();
    std::sort(per_call.begin(), per_call.end());
    std::printf("| %d | %.1f (%.1f to %.1f) | %.1f | %ld |\n", others, per_call[kRounds / 2], per_call.front(),
                per_call.back(), per_line, sleeps);
  }
  return 0;
}
