// A host of the component that sets no console-line sink, for the tests of
// the library's own printing: its standard output is whatever the test
// made it (a pipe). Commands on standard input, one a line:
//   dispose   disposes of the engine, then says "disposed <ms>" on standard error
//   exit      ends the program (status 0)
// Standard error is unbuffered, so each answer arrives at once.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/kotu_cli.h"

int main() {
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  KoTUCLI::KoTU hub;
  hub.InitializeInstance();
  std::fputs("started\n", stderr);
  char command[64];
  while (std::fgets(command, sizeof command, stdin) != nullptr) {
    if (std::strcmp(command, "dispose\n") == 0) {
      const auto t0 = std::chrono::steady_clock::now();
      hub.Dispose();
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      std::fprintf(stderr, "disposed %lld\n", static_cast<long long>(ms));
    } else if (std::strcmp(command, "exit\n") == 0) {
      break;
    }
  }
  return 0;
}
