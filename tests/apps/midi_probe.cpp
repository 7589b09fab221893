// kotu_midi_probe: the JACK (or ALSA) side of kotu-hub's MIDI tests, through
// RtMidi, since Debian's jackd1 ships no jack_lsp or jack_connect.
//
//   kotu_midi_probe [--alsa] list
//       every port: "source: NAME" (one can read from it), "sink: NAME"
//   kotu_midi_probe [--alsa] listen PATTERN
//       connects to the first source whose name contains PATTERN, prints
//       "listening to NAME", then each message as a line of hex bytes, until
//       its standard input ends
//   kotu_midi_probe [--alsa] play PATTERN HEX...
//       connects to the first sink whose name contains PATTERN, sends each
//       HEX argument ("90 3C 64") as one message, prints "played N", and
//       closes once they are out
//   kotu_midi_probe [--alsa] device
//       stands for an existing MIDI device: opens a port "device in" and a
//       port "device out" (client "kotu-device"), prints "ready", then each
//       message that arrives at "device in" as a line of hex bytes, and sends
//       each line of hex bytes on its standard input out of "device out",
//       until that input ends
//
// Exit status 0, or 1 with a line on stderr. The caller bounds every run
// with a timeout.
#include <RtMidi.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

RtMidi::Api api = RtMidi::UNIX_JACK;

// Any error, a warning too (RtMidi warns when there is no JACK server), ends
// the probe with status 1: the caller takes that as "not (yet) there".
void OnError(RtMidiError::Type type, const std::string& text, void*) {
  std::fprintf(stderr, "kotu_midi_probe: RtMidi (%d): %s\n", static_cast<int>(type), text.c_str());
  std::_Exit(1);
}

void OnMessage(double, std::vector<unsigned char>* message, void*) {
  std::string line;
  char b[4];
  for (std::size_t i = 0; i < message->size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", (*message)[i]);
    line += b;
  }
  line += "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

template <class Port>
int Find(Port& port, const std::string& pattern) {
  for (unsigned i = 0; i < port.getPortCount(); ++i)
    if (port.getPortName(i).find(pattern) != std::string::npos) return static_cast<int>(i);
  return -1;
}

int List() {
  RtMidiIn in(api, "kotu-probe");
  in.setErrorCallback(OnError, nullptr);
  // Connects (again) if the constructor could not, reporting through OnError.
  in.getPortCount();
  // Only once the input has connected: an RtMidiOut on JACK that cannot
  // connect at construction but can later leaks its first buffer, which a
  // server that is just starting would make happen now and then.
  RtMidiOut out(api, "kotu-probe");
  out.setErrorCallback(OnError, nullptr);
  out.getPortCount();
  for (unsigned i = 0; i < in.getPortCount(); ++i) std::printf("source: %s\n", in.getPortName(i).c_str());
  for (unsigned i = 0; i < out.getPortCount(); ++i) std::printf("sink: %s\n", out.getPortName(i).c_str());
  return 0;
}

int Listen(const std::string& pattern) {
  RtMidiIn in(api, "kotu-probe");
  in.setErrorCallback(OnError, nullptr);
  const int port = Find(in, pattern);
  if (port < 0) {
    std::fprintf(stderr, "kotu_midi_probe: no source matches \"%s\"\n", pattern.c_str());
    return 1;
  }
  in.ignoreTypes(false, false, false);
  in.setCallback(OnMessage, nullptr);
  in.openPort(static_cast<unsigned>(port), "listen");
  std::printf("listening to %s\n", in.getPortName(static_cast<unsigned>(port)).c_str());
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

std::vector<unsigned char> ParseHex(const std::string& text) {
  std::vector<unsigned char> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

int Play(const std::string& pattern, const std::vector<std::string>& messages) {
  RtMidiOut out(api, "kotu-probe");
  out.setErrorCallback(OnError, nullptr);
  const int port = Find(out, pattern);
  if (port < 0) {
    std::fprintf(stderr, "kotu_midi_probe: no sink matches \"%s\"\n", pattern.c_str());
    return 1;
  }
  out.openPort(static_cast<unsigned>(port), "play");
  for (const std::string& m : messages) {
    std::vector<unsigned char> bytes = ParseHex(m);
    out.sendMessage(&bytes);
  }
  // Closing waits until the MIDI system has taken what was queued.
  out.closePort();
  std::printf("played %zu\n", messages.size());
  return 0;
}

int Device() {
  RtMidiIn in(api, "kotu-device");
  RtMidiOut out(api, "kotu-device");
  in.setErrorCallback(OnError, nullptr);
  out.setErrorCallback(OnError, nullptr);
  in.ignoreTypes(false, false, false);
  in.setCallback(OnMessage, nullptr);
  in.openVirtualPort("device in");
  out.openVirtualPort("device out");
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<unsigned char> bytes = ParseHex(line);
    if (!bytes.empty()) out.sendMessage(&bytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--alsa") {
    api = RtMidi::LINUX_ALSA;
    args.erase(args.begin());
  }
  try {
    if (args.size() == 1 && args[0] == "list") return List();
    if (args.size() == 2 && args[0] == "listen") return Listen(args[1]);
    if (args.size() >= 2 && args[0] == "play") return Play(args[1], {args.begin() + 2, args.end()});
    if (args.size() == 1 && args[0] == "device") return Device();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kotu_midi_probe: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: kotu_midi_probe [--alsa] list | listen PATTERN | play PATTERN HEX... | device\n");
  return 1;
}
