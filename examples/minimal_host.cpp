// The whole KoTUCLI::KoTU API in one screen: a host that shows what remotes
// play and plays middle C to all of them each time you press Enter. End the
// input (Ctrl-D) to stop.
#include <host/kotu_cli.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  KoTUCLI::KoTU hub;  // the component: owns one engine from InitializeInstance to Dispose

  // The three callbacks run on the library's threads, never on this one, and
  // must not wait for a thread that may be disposing of the component.
  hub.SendMidiMessageCallback = [](int status, int data1, int data2) {
    // Note off, Note on, Control Change, Pitch Bend; a Program Change has data2 -1.
    std::fprintf(stderr, "from a remote: %02X %02X %d\n", status, data1, data2);
  };
  hub.SetStatusMessageCallback = [](const std::string& text) {
    // "Listening on: host:1802", or "Connected to: " and the remotes' names.
    // Names come from lookups: keep their control characters off the terminal.
    std::string shown = text;
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    std::fprintf(stderr, "status: %s\n", shown.c_str());
  };
  hub.SetIndicatorLevelCallback = [](int indicator, int level) {
    // Indicator 0 (in) or 1 (out): 24 on traffic, then down to 0 over 1.2 s.
    (void)indicator, (void)level;
  };

  hub.InitializeInstance();  // the server on UDP 1802-1811, discovery on 1812-1821

  for (std::string line; std::getline(std::cin, line);) {
    hub.ProcessMidiMsg(0x90, 60, 100);  // Note on, middle C, to every remote
    hub.ProcessMidiMsg(0x80, 60, 0);    // Note off
  }

  hub.Dispose();  // goodbyes to every remote; waits for the library's threads
  std::printf("\n");
  return 0;
}
