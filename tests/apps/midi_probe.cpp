// kotu_midi_probe: the JACK (or ALSA) side of kotu-hub's MIDI tests, through
// RtMidi, since Debian's jackd1 ships no jack_lsp or jack_connect; listen
// and play on JACK through libjack itself, where RtMidi cannot tell when a
// connection is in place or a message delivered.
//
//   kotu_midi_probe [--alsa] list
//       every port: "source: NAME" (one can read from it), "sink: NAME"
//   kotu_midi_probe [--alsa] listen PATTERN
//       connects to the first source whose name contains PATTERN, prints
//       "listening to NAME" once its port can hear that source, then each
//       message as a line of hex bytes, until its standard input ends
//   kotu_midi_probe [--alsa] play PATTERN HEX...
//       connects to the first sink whose name contains PATTERN, sends each
//       HEX argument ("90 3C 64") as one message, prints "played N" once
//       they are out (on JACK: once the sink can hear the probe, and the
//       cycle that carried them is over), and closes
//   kotu_midi_probe [--alsa] player PATTERN
//       connects to the first sink whose name contains PATTERN, prints
//       "playing to NAME" once the sink can hear it, then sends each line of
//       hex bytes on its standard input as one message and prints "played
//       HEX" once it is out, until that input ends: its port stays in the
//       graph meanwhile, so that no client comes or goes while what it
//       played is on its way (see JackPlayer)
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
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bytes.h"

#if KOTU_MIDI_PROBE_WITH_JACK
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#endif

namespace {

RtMidi::Api api = RtMidi::UNIX_JACK;

// Any error, a warning too (RtMidi warns when there is no JACK server), ends
// the probe with status 1: the caller takes that as "not (yet) there".
void OnError(RtMidiError::Type type, const std::string& text, void*) {
  std::fprintf(stderr, "kotu_midi_probe: RtMidi (%d): %s\n", static_cast<int>(type), text.c_str());
  std::_Exit(1);
}

using kotu::testing::Hex;    // "90 3C 64" -> its bytes
using kotu::testing::ToHex;  // and back

void OnMessage(double, std::vector<unsigned char>* message, void*) {
  std::fputs((ToHex(*message) + "\n").c_str(), stdout);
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

#if KOTU_MIDI_PROBE_WITH_JACK
// Listen and play on JACK, through libjack. A client learns of a new
// connection of one of its ports through an event that its own thread
// handles, and until then its process callback hears nothing through that
// port: the listener says "listening to" only once its own port counts the
// connection (jack_port_connected), and the player sends only once its own
// port does too.

// How long the probe waits for the server to get something done.
constexpr auto kJackPatience = std::chrono::seconds(10);

template <class Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kJackPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// libjack's own messages go to standard error, with the probe's name.
void OnJackError(const char* text) { std::fprintf(stderr, "kotu_midi_probe: JACK: %s\n", text); }

// A client, closed (its process thread stopped) when it goes: declared after
// what its process callback uses, so that it goes first.
struct JackClientCloser {
  void operator()(jack_client_t* client) const { jack_client_close(client); }
};
using JackClient = std::unique_ptr<jack_client_t, JackClientCloser>;

struct JackRingFree {
  void operator()(jack_ringbuffer_t* ring) const { jack_ringbuffer_free(ring); }
};

JackClient OpenJack() {
  jack_set_error_function(OnJackError);
  jack_set_info_function(OnJackError);
  jack_status_t status{};
  jack_client_t* client = jack_client_open("kotu-probe", JackNoStartServer, &status);
  if (client == nullptr) std::fprintf(stderr, "kotu_midi_probe: no JACK server (status 0x%x)\n", status);
  return JackClient(client);
}

// The first MIDI port with `flags` whose name contains `pattern`, in the
// server's order (the order RtMidi lists them in), or empty.
std::string FindJackPort(jack_client_t* client, const std::string& pattern, unsigned long flags) {
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
  std::string found;
  for (const char** p = ports; p != nullptr && *p != nullptr && found.empty(); ++p)
    if (std::string(*p).find(pattern) != std::string::npos) found = *p;
  if (ports != nullptr) jack_free(ports);
  return found;
}

// Connects `from` to `to` (one of them the probe's own `mine`) and waits
// until `mine` knows of the connection.
bool JackConnect(jack_client_t* client, const std::string& from, const std::string& to, jack_port_t* mine) {
  const int error = jack_connect(client, from.c_str(), to.c_str());
  if (error != 0) {
    std::fprintf(stderr, "kotu_midi_probe: cannot connect \"%s\" to \"%s\" (%d)\n", from.c_str(), to.c_str(), error);
    return false;
  }
  if (!WaitUntil([&] { return jack_port_connected(mine) > 0; })) {
    std::fprintf(stderr, "kotu_midi_probe: the port never learnt of its connection\n");
    return false;
  }
  return true;
}

// What the listener's process callback heard, for its main thread: each
// message as its size and its bytes.
struct JackListener {
  jack_port_t* port = nullptr;
  std::unique_ptr<jack_ringbuffer_t, JackRingFree> ring;
  std::atomic<unsigned long> lost{0};
};

int JackListenerProcess(jack_nframes_t frames, void* arg) {
  auto* self = static_cast<JackListener*>(arg);
  void* buffer = jack_port_get_buffer(self->port, frames);
  const jack_nframes_t n = jack_midi_get_event_count(buffer);
  for (jack_nframes_t i = 0; i < n; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, buffer, i) != 0) continue;
    const std::uint32_t size = static_cast<std::uint32_t>(event.size);
    if (jack_ringbuffer_write_space(self->ring.get()) < sizeof size + size) {
      self->lost.fetch_add(1);
      continue;
    }
    jack_ringbuffer_write(self->ring.get(), reinterpret_cast<const char*>(&size), sizeof size);
    jack_ringbuffer_write(self->ring.get(), reinterpret_cast<const char*>(event.buffer), size);
  }
  return 0;
}

// Prints every whole message in the ring.
void PrintHeard(JackListener& listener) {
  std::uint32_t size = 0;
  while (jack_ringbuffer_peek(listener.ring.get(), reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
         jack_ringbuffer_read_space(listener.ring.get()) >= sizeof size + size) {
    jack_ringbuffer_read_advance(listener.ring.get(), sizeof size);
    std::vector<unsigned char> message(size);
    jack_ringbuffer_read(listener.ring.get(), reinterpret_cast<char*>(message.data()), size);
    OnMessage(0, &message, nullptr);
  }
  if (const unsigned long lost = listener.lost.exchange(0))
    std::fprintf(stderr, "kotu_midi_probe: %lu messages lost (too many at once)\n", lost);
}

int JackListen(const std::string& pattern) {
  JackListener listener;
  JackClient client = OpenJack();
  if (client == nullptr) return 1;
  const std::string source = FindJackPort(client.get(), pattern, JackPortIsOutput);
  if (source.empty()) {
    std::fprintf(stderr, "kotu_midi_probe: no source matches \"%s\"\n", pattern.c_str());
    return 1;
  }
  listener.ring.reset(jack_ringbuffer_create(1 << 16));
  listener.port = jack_port_register(client.get(), "listen", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (listener.ring == nullptr || listener.port == nullptr ||
      jack_set_process_callback(client.get(), JackListenerProcess, &listener) != 0 ||
      jack_activate(client.get()) != 0) {
    std::fprintf(stderr, "kotu_midi_probe: cannot open a port to listen with\n");
    return 1;
  }
  if (!JackConnect(client.get(), source, jack_port_name(listener.port), listener.port)) return 1;
  std::printf("listening to %s\n", source.c_str());
  std::fflush(stdout);
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&in, 1, 5);
    PrintHeard(listener);
    if (ready < 0 && errno != EINTR) break;
    char c;
    if (ready > 0 && read(STDIN_FILENO, &c, 1) <= 0) break;
  }
  client.reset();
  PrintHeard(listener);
  return 0;
}

// The player's process callback sends what it is given in one cycle, and
// tells when a later cycle has begun: by then the cycle that carried the
// messages is over, for every client (the sink's too).
//
// A client that joins or leaves the graph makes jackd sort its clients
// again, and the order in which they run can change from one cycle to the
// next: a port's reader that ran after it then runs before it, and misses
// what the port put out in that cycle (or the other way round, and reads it
// twice). A note played by a one-shot "play" into kotu-hub is still on its
// way to a remote's output when the probe leaves, which is why a round trip
// through more than one JACK hop plays with "player".
struct JackPlayer {
  jack_port_t* port = nullptr;
  std::string sink;
  std::vector<std::vector<unsigned char>> messages;  // the main thread's while kWaiting
  enum Stage { kWaiting, kSend, kSent, kOver };
  std::atomic<int> stage{kWaiting};
  std::atomic<bool> overflow{false};
  JackClient client;  // the last member: closed first
};

int JackPlayerProcess(jack_nframes_t frames, void* arg) {
  auto* self = static_cast<JackPlayer*>(arg);
  void* buffer = jack_port_get_buffer(self->port, frames);
  jack_midi_clear_buffer(buffer);
  const int stage = self->stage.load();
  if (stage == JackPlayer::kSend) {
    for (const std::vector<unsigned char>& m : self->messages)
      if (jack_midi_event_write(buffer, 0, m.data(), m.size()) != 0) self->overflow.store(true);
    self->stage.store(JackPlayer::kSent);
  } else if (stage == JackPlayer::kSent) {
    self->stage.store(JackPlayer::kOver);
  }
  return 0;
}

// Opens the player's client and port and connects it to the first sink that
// matches `pattern`. False, with a line on stderr, when it cannot.
bool OpenJackPlayer(JackPlayer& player, const std::string& pattern) {
  player.client = OpenJack();
  if (player.client == nullptr) return false;
  player.sink = FindJackPort(player.client.get(), pattern, JackPortIsInput);
  if (player.sink.empty()) {
    std::fprintf(stderr, "kotu_midi_probe: no sink matches \"%s\"\n", pattern.c_str());
    return false;
  }
  player.port = jack_port_register(player.client.get(), "play", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (player.port == nullptr || jack_set_process_callback(player.client.get(), JackPlayerProcess, &player) != 0 ||
      jack_activate(player.client.get()) != 0) {
    std::fprintf(stderr, "kotu_midi_probe: cannot open a port to play with\n");
    return false;
  }
  return JackConnect(player.client.get(), jack_port_name(player.port), player.sink, player.port);
}

// Sends `messages` in one cycle and returns once that cycle is over.
bool JackSend(JackPlayer& player, std::vector<std::vector<unsigned char>> messages) {
  player.messages = std::move(messages);
  player.stage.store(JackPlayer::kSend);
  if (!WaitUntil([&] { return player.stage.load() == JackPlayer::kOver; })) {
    std::fprintf(stderr, "kotu_midi_probe: the server ran no cycle\n");
    return false;
  }
  player.stage.store(JackPlayer::kWaiting);
  if (player.overflow.load()) {
    std::fprintf(stderr, "kotu_midi_probe: not every message fitted in one cycle\n");
    return false;
  }
  return true;
}

int JackPlay(const std::string& pattern, const std::vector<std::string>& messages) {
  JackPlayer player;
  if (!OpenJackPlayer(player, pattern)) return 1;
  std::vector<std::vector<unsigned char>> bytes;
  for (const std::string& m : messages) bytes.push_back(Hex(m));
  if (!JackSend(player, std::move(bytes))) return 1;
  player.client.reset();
  std::printf("played %zu\n", messages.size());
  return 0;
}

int JackPlayLines(const std::string& pattern) {
  JackPlayer player;
  if (!OpenJackPlayer(player, pattern)) return 1;
  std::printf("playing to %s\n", player.sink.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<unsigned char> bytes = Hex(line);
    if (bytes.empty()) continue;
    const std::string hex = ToHex(bytes);
    if (!JackSend(player, {std::move(bytes)})) return 1;
    std::printf("played %s\n", hex.c_str());
    std::fflush(stdout);
  }
  player.client.reset();
  return 0;
}
#endif

// The output "play" of client "kotu-probe", connected to the first sink whose
// name contains `pattern`; its name is in `*name`. Null (with a line on
// stderr) when none matches.
std::unique_ptr<RtMidiOut> OpenSink(const std::string& pattern, std::string* name) {
  auto out = std::make_unique<RtMidiOut>(api, "kotu-probe");
  out->setErrorCallback(OnError, nullptr);
  const int port = Find(*out, pattern);
  if (port < 0) {
    std::fprintf(stderr, "kotu_midi_probe: no sink matches \"%s\"\n", pattern.c_str());
    return nullptr;
  }
  out->openPort(static_cast<unsigned>(port), "play");
  *name = out->getPortName(static_cast<unsigned>(port));
  return out;
}

int Play(const std::string& pattern, const std::vector<std::string>& messages) {
  std::string name;
  const std::unique_ptr<RtMidiOut> sink = OpenSink(pattern, &name);
  if (!sink) return 1;
  RtMidiOut& out = *sink;
  for (const std::string& m : messages) {
    std::vector<unsigned char> bytes = Hex(m);
    out.sendMessage(&bytes);
  }
  // Closing waits until the MIDI system has taken what was queued.
  out.closePort();
  std::printf("played %zu\n", messages.size());
  return 0;
}

int PlayLines(const std::string& pattern) {
  std::string name;
  const std::unique_ptr<RtMidiOut> sink = OpenSink(pattern, &name);
  if (!sink) return 1;
  RtMidiOut& out = *sink;
  std::printf("playing to %s\n", name.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<unsigned char> bytes = Hex(line);
    if (bytes.empty()) continue;
    out.sendMessage(&bytes);
    std::printf("played %s\n", ToHex(bytes).c_str());
    std::fflush(stdout);
  }
  out.closePort();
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
    std::vector<unsigned char> bytes = Hex(line);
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
#if KOTU_MIDI_PROBE_WITH_JACK
    if (api == RtMidi::UNIX_JACK && args.size() == 2 && args[0] == "listen") return JackListen(args[1]);
    if (api == RtMidi::UNIX_JACK && args.size() >= 2 && args[0] == "play")
      return JackPlay(args[1], {args.begin() + 2, args.end()});
    if (api == RtMidi::UNIX_JACK && args.size() == 2 && args[0] == "player") return JackPlayLines(args[1]);
#endif
    if (args.size() == 2 && args[0] == "player") return PlayLines(args[1]);
    if (args.size() == 2 && args[0] == "listen") return Listen(args[1]);
    if (args.size() >= 2 && args[0] == "play") return Play(args[1], {args.begin() + 2, args.end()});
    if (args.size() == 1 && args[0] == "device") return Device();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kotu_midi_probe: %s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: kotu_midi_probe [--alsa] list | listen PATTERN | play PATTERN HEX... | player PATTERN | device\n");
  return 1;
}
