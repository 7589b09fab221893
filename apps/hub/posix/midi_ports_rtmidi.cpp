// The local MIDI ports through RtMidi, on the ALSA sequencer or JACK.
//
// RtMidi reports errors by throwing unless it has an error callback, and its
// constructors throw before one can be set: every call here is either made
// with the callback in place or inside a try block. RtMidi does not fall
// back from a missing system by itself, and with no JACK server it crashes
// on opening a virtual port, so the system is checked before RtMidi touches
// it.
#include <RtMidi.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "apps/hub/escape.h"
#include "apps/hub/midi_ports.h"
#include "apps/hub/midi_text.h"
#include "apps/hub/port_choice.h"
#include "apps/hub/program.h"

#if KOTU_HUB_WITH_JACK
#include <jack/jack.h>
#endif

namespace kotu_hub {

namespace {

// Messages from the MIDI system's thread to the delivering thread: one
// producer, one consumer, no lock, so that the producer never waits.
class MessageRing {
 public:
  struct Message {
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t size = 0;
  };

  // Producer. False when the ring is full.
  bool Push(const Message& message) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == kSize) return false;
    slots_[head % kSize] = message;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // Consumer. False when the ring is empty.
  bool Pop(Message* message) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    *message = slots_[tail % kSize];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

 private:
  static constexpr std::size_t kSize = 1024;
  std::array<Message, kSize> slots_{};
  std::atomic<std::size_t> head_{0};  // written by the producer only
  std::atomic<std::size_t> tail_{0};  // written by the consumer only
};

// One line on standard error, in one write.
void SayLine(const std::string& line) {
  const std::string text = Said(line) + "\n";
  std::fputs(text.c_str(), stderr);
}

#if KOTU_HUB_WITH_JACK
// libjack's own messages: silent while the server is probed, then shown,
// the first few of them: a server that goes away makes libjack say the same
// few things for every call, without end.
std::atomic<bool> jack_quiet{false};
std::atomic<int> jack_messages{0};
constexpr int kJackMessagesShown = 3;

void JackError(const char* text) {
  if (jack_quiet.load()) return;
  const int n = jack_messages.fetch_add(1);
  if (n < kJackMessagesShown) SayLine(std::string("JACK: ") + text);
  if (n == kJackMessagesShown) SayLine("JACK: further messages from libjack are not shown");
}
void JackInfo(const char*) {}

// Whether a JACK server is there to connect to, asked without starting one
// and without libjack's messages.
bool JackServerRunning() {
  jack_set_error_function(JackError);
  jack_set_info_function(JackInfo);
  jack_quiet.store(true);
  jack_status_t status{};
  jack_client_t* probe = jack_client_open((ThisProgram().name + " probe").c_str(), JackNoStartServer, &status);
  if (probe != nullptr) jack_client_close(probe);
  jack_quiet.store(false);
  return probe != nullptr;
}
#endif

// Why `system` cannot be used here, or empty when it may be.
std::string Missing(MidiSystem system) {
  if (system == MidiSystem::kAlsa) {
    if (access("/dev/snd/seq", R_OK | W_OK) == 0) return {};
    if (errno == ENOENT)
      return "no ALSA sequencer: /dev/snd/seq is missing (load it with \"modprobe snd-seq\", or choose --midi "
             "jack or --midi none)";
    return std::string("no access to the ALSA sequencer: /dev/snd/seq: ") + std::strerror(errno) +
           " (join the group \"audio\", or choose --midi jack or --midi none)";
  }
#if KOTU_HUB_WITH_JACK
  if (JackServerRunning()) return {};
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  return std::string("no JACK server is running (server \"") + (server && *server ? server : "default") +
         "\"; start one, for example with qjackctl or \"jackd -d alsa\", or choose --midi alsa or --midi none)";
#else
  return "this " + ThisProgram().name + " was built without JACK (choose --midi alsa or --midi none)";
#endif
}

// The existing ports `port` can be connected to: for an output, the ports
// that take MIDI in, for an input, those that give it.
std::vector<std::string> PortNames(RtMidi& port) {
  std::vector<std::string> names;
  const unsigned n = port.getPortCount();
  for (unsigned i = 0; i < n; ++i) names.push_back(port.getPortName(i));
  return names;
}

class RtMidiPorts final : public MidiPorts {
 public:
  explicit RtMidiPorts(MidiSystem system) : system_(system), ready_(eventfd(0, EFD_CLOEXEC)) {}
  ~RtMidiPorts() override {
    StopInput();
    try {
      out_.reset();
    } catch (const std::exception& e) {
      Report(e.what());
    }
    if (ready_ >= 0) close(ready_);
    if (repeats_ > 0) SayLine("(the last MIDI message repeated " + std::to_string(repeats_) + " times)");
  }

  // Opens both ports, connected to the existing ports that `connect_in` and
  // `connect_out` name where they are not empty; on failure returns why. A
  // name that matches no port sets `*unknown` and returns the line that
  // says so.
  std::string OpenPorts(const std::string& connect_in, const std::string& connect_out, bool* unknown) {
    const RtMidi::Api api = system_ == MidiSystem::kJack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    if (std::find(compiled.begin(), compiled.end(), api) == compiled.end())
      return std::string("the RtMidi library here was built without ") + MidiSystemName(system_);
    if (ready_ < 0) return std::string("eventfd: ") + std::strerror(errno);
    try {
      const std::string& port_name = ThisProgram().port_name;
      out_ = std::make_unique<RtMidiOut>(api, port_name);
      out_->setErrorCallback(&RtMidiPorts::OnError, this);
      // On JACK this connects once more if the constructor could not; the
      // failure then arrives through OnError instead of a crash below.
      out_->getPortCount();
      if (failed_.load()) return first_error_;
      in_ = std::make_unique<RtMidiIn>(api, port_name);
      in_->setErrorCallback(&RtMidiPorts::OnError, this);
      in_->ignoreTypes(true, true, true);  // no system exclusive, clock or active sensing
      in_->setCallback(&RtMidiPorts::OnInput, this);
      in_->getPortCount();
      if (failed_.load()) return first_error_;

      // Chosen while none of the hub's own ports exists, so that the lists
      // hold only the others'.
      std::optional<unsigned> out_index, in_index;
      if (const std::string line = Choose(*out_, "output", connect_out, &out_index, &out_peer_); !line.empty()) {
        *unknown = true;
        return line;
      }
      if (const std::string line = Choose(*in_, "input", connect_in, &in_index, &in_peer_); !line.empty()) {
        *unknown = true;
        return line;
      }

      if (out_index) {
        out_->openPort(*out_index, port_name);
      } else {
        out_->openVirtualPort(port_name);
      }
      if (failed_.load()) return first_error_;
      if (in_index) {
        in_->openPort(*in_index, port_name);
      } else {
        in_->openVirtualPort(port_name);
      }
      if (failed_.load()) return first_error_;
    } catch (const std::exception& e) {
      return e.what();
    }
    opening_.store(false);
    return {};
  }

  // The existing ports connected to, if any. Main thread.
  const std::string& InputPeer() const { return in_peer_; }
  const std::string& OutputPeer() const { return out_peer_; }

  void Send(int status, int data1, int data2) override {
    const std::size_t n = data2 == -1 ? 2 : 3;
    const unsigned char bytes[3] = {static_cast<unsigned char>(status), static_cast<unsigned char>(data1),
                                    static_cast<unsigned char>(data2)};
    if (status < 0x80 || status > 0xEF || data1 < 0 || data1 > 0x7F || (n == 3 && (data2 < 0 || data2 > 0x7F))) {
      Report("MIDI from a remote not put out (data bytes are 00 to 7F): " + HexBytes(bytes, n));
      return;
    }
    try {
      out_->sendMessage(bytes, n);
    } catch (const std::exception& e) {
      Report(e.what());
    }
  }

  void StartInput(Deliver deliver) override {
    deliver_ = std::move(deliver);
    deliverer_ = std::thread([this] { Deliverer(); });
  }

  void StopInput() override {
    // First the port, so that the MIDI system's thread is done with us.
    try {
      in_.reset();
    } catch (const std::exception& e) {
      Report(e.what());
    }
    if (deliverer_.joinable()) {
      stopping_.store(true);
      Wake();
      deliverer_.join();
    }
  }

 private:
  // The existing port that `wanted` names, if it is not empty; returns the
  // line for a name that matches none.
  static std::string Choose(RtMidi& port, const char* direction, const std::string& wanted,
                            std::optional<unsigned>* index, std::string* peer) {
    if (wanted.empty()) return {};
    const std::vector<std::string> names = PortNames(port);
    const auto chosen = ChoosePort(names, wanted);
    if (!chosen) return UnknownPortLine(direction, wanted, names);
    *index = static_cast<unsigned>(*chosen);
    *peer = names[*chosen];
    return {};
  }

  // RtMidi's input thread (ALSA) or the JACK process thread: queue, wake,
  // never wait.
  static void OnInput(double, std::vector<unsigned char>* message, void* self_pointer) {
    auto* self = static_cast<RtMidiPorts*>(self_pointer);
    if (message == nullptr || message->empty()) return;
    MessageRing::Message m;
    m.size = static_cast<std::uint8_t>(std::min<std::size_t>(message->size(), 3));
    std::copy_n(message->begin(), m.size, m.bytes.begin());
    if (!self->ring_.Push(m)) {
      self->dropped_.fetch_add(1);
      return;
    }
    self->Wake();
  }

  // Any thread that calls RtMidi: the main thread while opening and closing,
  // the server thread while sending.
  static void OnError(RtMidiError::Type, const std::string& text, void* self_pointer) {
    auto* self = static_cast<RtMidiPorts*>(self_pointer);
    if (self->opening_.load()) {
      if (!self->failed_.exchange(true)) self->first_error_ = text;
      return;
    }
    self->Report(text);
  }

  // An error line; a run of the same message is shown once, with its count
  // when it ends.
  void Report(const std::string& text) {
    std::lock_guard<std::mutex> hold(report_mutex_);
    if (text == last_report_) {
      ++repeats_;
      return;
    }
    if (repeats_ > 0) SayLine("(the last MIDI message repeated " + std::to_string(repeats_) + " times)");
    repeats_ = 0;
    last_report_ = text;
    SayLine(std::string("MIDI (") + MidiSystemName(system_) + "): " + text);
  }

  // Adds one to the eventfd's count; never blocks (short of 2^64 - 1 wakes).
  void Wake() {
    const std::uint64_t one = 1;
    if (write(ready_, &one, sizeof one) < 0) {
    }
  }

  // The delivering thread.
  void Deliverer() {
    for (;;) {
      std::uint64_t count = 0;
      const ssize_t n = read(ready_, &count, sizeof count);
      if (n < 0 && errno == EINTR) continue;
      if (stopping_.load() || n < 0) return;
      MessageRing::Message m;
      while (ring_.Pop(&m)) deliver_(m.bytes[0], m.size > 1 ? m.bytes[1] : 0, m.size > 2 ? m.bytes[2] : 0);
      if (const unsigned long lost = dropped_.exchange(0))
        SayLine(std::to_string(lost) + " MIDI input messages dropped: they came faster than the hub sent them");
    }
  }

  const MidiSystem system_;
  std::string in_peer_, out_peer_;  // set while opening
  std::unique_ptr<RtMidiOut> out_;
  std::unique_ptr<RtMidiIn> in_;

  // While OpenPorts runs, errors are collected here instead of shown.
  std::atomic<bool> opening_{true};
  std::atomic<bool> failed_{false};
  std::string first_error_;  // written once, by the thread that set failed_

  MessageRing ring_;
  std::atomic<unsigned long> dropped_{0};
  const int ready_;  // eventfd: counts queued messages; the delivering thread sleeps in read() on it
  std::atomic<bool> stopping_{false};
  Deliver deliver_;  // set before the delivering thread starts
  std::thread deliverer_;

  std::mutex report_mutex_;
  std::string last_report_;    // guarded by report_mutex_
  unsigned long repeats_ = 0;  // guarded by report_mutex_
};

}  // namespace

std::string CompiledMidiSystems() {
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
  std::string names;
  for (RtMidi::Api api : compiled) {
    const char* name = api == RtMidi::LINUX_ALSA ? "ALSA" : api == RtMidi::UNIX_JACK ? "JACK" : nullptr;
    if (name == nullptr) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names.empty() ? "none" : names;
}

std::unique_ptr<MidiPorts> MidiPorts::Open(const Options& options, bool* unknown_port) {
  const MidiSystem system = options.midi;
  if (const std::string missing = Missing(system); !missing.empty()) {
    SayLine(missing + "; running network-only");
    return nullptr;
  }
  auto ports = std::make_unique<RtMidiPorts>(system);
  if (const std::string why = ports->OpenPorts(options.midi_in, options.midi_out, unknown_port); !why.empty()) {
    if (*unknown_port) {
      std::fputs((why + "\n").c_str(), stderr);
    } else {
      SayLine(std::string("cannot open the MIDI ports on ") + MidiSystemName(system) + ": " + why +
              "; running network-only");
    }
    return nullptr;
  }
  std::string line = "MIDI ports \"" + ThisProgram().port_name + "\" open on " + MidiSystemName(system);
  const bool utf8 = LocaleIsUtf8();
  if (!options.midi_in.empty()) line += ", input from \"" + EscapeControls(ports->InputPeer(), utf8) + "\"";
  if (!options.midi_out.empty()) line += ", output to \"" + EscapeControls(ports->OutputPeer(), utf8) + "\"";
  SayLine(line);
  return ports;
}

int MidiPorts::ListPorts(MidiSystem system) {
  if (const std::string missing = Missing(system); !missing.empty()) {
    SayLine(missing);
    return 1;
  }
  const RtMidi::Api api = system == MidiSystem::kJack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
  try {
    RtMidiIn in(api, ThisProgram().name + " ports");
    RtMidiOut out(api, ThisProgram().name + " ports");
    std::fputs(PortListText(MidiSystemName(system), PortNames(in), PortNames(out)).c_str(), stdout);
  } catch (const std::exception& e) {
    SayLine(std::string("cannot list the MIDI ports on ") + MidiSystemName(system) + ": " + e.what());
    return 1;
  }
  return 0;
}

}  // namespace kotu_hub
