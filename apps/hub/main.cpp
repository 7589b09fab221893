// kotu-hub: runs one hub until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include "engine/console.h"
#include "host/kotu_cli.h"

int main() {
  // The commentary appears line by line also in a pipe or a log.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // Block the stop signals in every thread (the engine's threads inherit the
  // mask) and take them synchronously below: nothing runs in a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  KoTUCLI::KoTU hub;
  hub.SetStatusMessageCallback = [](const std::string& text) {
    std::fprintf(stderr, "status: %s\n", kotu_native::EscapeText(text).c_str());
  };
  hub.InitializeInstance();

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  hub.Dispose();
  std::printf("\n");
  return 0;
}
