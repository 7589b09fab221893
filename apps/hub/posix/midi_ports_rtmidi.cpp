// The local MIDI ports through RtMidi, on the ALSA sequencer or JACK.
//
// RtMidi reports errors by throwing unless it has an error callback, and its
// constructors throw before one can be set: every call here is either made
// with the callback in place or inside a try block. RtMidi does not fall
// back from a missing system by itself, and with no JACK server it crashes
// on opening a virtual port, so the system is checked before RtMidi touches
// it.
//
// On JACK the server may go and come back while the hub runs: a JackWatch
// notices, and the ports are closed and opened again, with the same names.
// Nothing that carries MIDI waits for that: the server thread finds the
// output port through an atomic pointer (no port while it is closed, and
// the message is dropped), and the one who closes it waits, not the sender.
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

#include "apps/hub/jack_watch.h"
#endif

namespace kotu_hub {

namespace {

// Messages from the MIDI system's thread to the delivering thread: one
// producer, one consumer, no lock, so that the producer never waits.
class MessageRing {
 public:
  // One whole message: system exclusive up to one datagram's worth.
  static constexpr std::size_t kLongest = 1500;
  struct Message {
    std::array<std::uint8_t, kLongest> bytes;
    std::uint16_t size = 0;
  };

  // Producer. False when the ring is full. `size` is at most kLongest.
  bool Push(const std::uint8_t* bytes, std::size_t size) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == kSize) return false;
    Message& slot = slots_[head % kSize];
    std::copy_n(bytes, size, slot.bytes.begin());
    slot.size = static_cast<std::uint16_t>(size);
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // Consumer. False when the ring is empty; otherwise `deliver` gets the
  // oldest message's bytes and size, and then its slot is free again.
  template <class Deliver>
  bool Pop(Deliver&& deliver) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    const Message& slot = slots_[tail % kSize];
    deliver(slot.bytes.data(), std::size_t{slot.size});
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

 private:
  static constexpr std::size_t kSize = 1024;
  std::array<Message, kSize> slots_;  // about 1.5 MB, with the ports on the heap
  std::atomic<std::size_t> head_{0};  // written by the producer only
  std::atomic<std::size_t> tail_{0};  // written by the consumer only
};

// One line on standard error, in one write.
void SayLine(const std::string& line) {
  const std::string text = Said(line) + "\n";
  std::fputs(text.c_str(), stderr);
}

#if KOTU_HUB_WITH_JACK
// Whether a JACK server is there to connect to, asked without starting one
// and without libjack's messages.
bool JackServerRunning() {
  BoundJackMessages();
  QuietJack quiet_while_probing;
  jack_status_t status{};
  jack_client_t* probe = jack_client_open((ThisProgram().name + " probe").c_str(), JackNoStartServer, &status);
  if (probe != nullptr) jack_client_close(probe);
  return probe != nullptr;
}
#endif

#if KOTU_HUB_WITH_JACK
// The names of the server's MIDI ports with `flags` (JackPortIsOutput: those
// that give MIDI), in the server's order, as RtMidi lists them.
std::vector<std::string> JackPortNames(jack_client_t* client, unsigned long flags) {
  std::vector<std::string> names;
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
  if (ports == nullptr) return names;
  for (const char** p = ports; *p != nullptr; ++p) names.push_back(*p);
  jack_free(ports);
  return names;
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

// The existing port that `wanted` names, if it is not empty, among those of
// other programs than this one (whose ports are named `own`); returns the
// line for a name that matches none.
std::string Choose(RtMidi& port, const char* direction, const std::string& wanted, const std::string& own,
                   std::optional<unsigned>* index, std::string* peer) {
  if (wanted.empty()) return {};
  const std::vector<std::string> names = PortNames(port);
  const auto chosen = ChooseOtherPort(names, wanted, own);
  if (!chosen) {
    std::vector<std::string> others;
    for (const std::string& n : names)
      if (!IsOwnPort(n, own)) others.push_back(n);
    return UnknownPortLine(direction, wanted, others);
  }
  *index = static_cast<unsigned>(*chosen);
  *peer = names[*chosen];
  return {};
}

class RtMidiPorts final : public MidiPorts {
 public:
  RtMidiPorts(MidiSystem system, std::string name, std::string connect_in, std::string connect_out,
              StateChanged changed)
      : system_(system),
        name_(std::move(name)),
        connect_in_(std::move(connect_in)),
        connect_out_(std::move(connect_out)),
        changed_(std::move(changed)),
        ready_(eventfd(0, EFD_CLOEXEC)) {}
  ~RtMidiPorts() override {
    StopInput();
    ClosePorts();
    if (ready_ >= 0) close(ready_);
    if (repeats_ > 0) SayLine("(the last MIDI message repeated " + std::to_string(repeats_) + " times)");
  }

  // Opens both ports, connected to the existing ports that --midi-in and
  // --midi-out name where they are given; on failure returns why, with both
  // closed. A name that matches no port sets `*unknown` and returns the line
  // that says so; with `waiting`, the port opens all the same, unconnected,
  // the line goes there and the connection is left for ConnectPending. On
  // the thread that owns the ports: the main thread at the start, the watch
  // thread later.
  std::string OpenPorts(bool* unknown, std::vector<std::string>* waiting = nullptr) {
    const RtMidi::Api api = system_ == MidiSystem::kJack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    if (std::find(compiled.begin(), compiled.end(), api) == compiled.end())
      return std::string("the RtMidi library here was built without ") + MidiSystemName(system_);
    if (ready_ < 0) return std::string("eventfd: ") + std::strerror(errno);
    failed_.store(false);
    first_error_.clear();
    opening_.store(true);
    in_pending_ = out_pending_ = false;
    const std::string why = OpenBoth(api, unknown, waiting);
    if (!why.empty()) {
      ClosePorts();
      return why;
    }
    opening_.store(false);
    live_out_.store(out_.get());
    return {};
  }

  // Closes both ports, once no send is using the output port. The thread
  // that owns the ports.
  void ClosePorts() {
    live_out_.store(nullptr);
    while (senders_.load() != 0) std::this_thread::yield();
    try {
      in_.reset();
      out_.reset();
    } catch (const std::exception& e) {
      Report(e.what());
    }
  }

#if KOTU_HUB_WITH_JACK
  // From now on the ports follow the JACK server: closed when it goes away,
  // opened again when it is back.
  void FollowJackServer(bool open_now) {
    watch_ = std::make_unique<JackWatch>(
        name_ + " watch", open_now, [this] { return Reattach(); }, [this] { Detach(); },
        [this](jack_client_t* client) { return ConnectPending(client); });
  }
#endif

  // "MIDI ports "KoTU Hub" open on JACK", and the existing ports connected to.
  std::string OpenLine() const {
    std::string line = "MIDI ports \"" + name_ + "\" open on " + MidiSystemName(system_);
    const bool utf8 = LocaleIsUtf8();
    if (!connect_in_.empty() && !in_pending_) line += ", input from \"" + EscapeControls(in_peer_, utf8) + "\"";
    if (!connect_out_.empty() && !out_pending_) line += ", output to \"" + EscapeControls(out_peer_, utf8) + "\"";
    return line;
  }

  void Send(int status, int data1, int data2) override {
    const std::size_t n = data2 == -1 ? 2 : 3;
    const unsigned char bytes[3] = {static_cast<unsigned char>(status), static_cast<unsigned char>(data1),
                                    static_cast<unsigned char>(data2)};
    if (status < 0x80 || status > 0xEF || data1 < 0 || data1 > 0x7F || (n == 3 && (data2 < 0 || data2 > 0x7F))) {
      Report("MIDI from " + ThisProgram().output_source +
             " not put out (data bytes are 00 to 7F): " + HexBytes(bytes, n));
      return;
    }
    // Counted before the port is looked at, so that ClosePorts waits for it.
    senders_.fetch_add(1);
    if (RtMidiOut* out = live_out_.load()) {
      try {
        out->sendMessage(bytes, n);
      } catch (const std::exception& e) {
        Report(e.what());
      }
    }
    senders_.fetch_sub(1);
  }

  void SendBytes(const std::uint8_t* bytes, std::size_t size) override {
    if (size == 0 || bytes[0] < 0x80) return;  // not a message
    senders_.fetch_add(1);
    if (RtMidiOut* out = live_out_.load()) {
      try {
        out->sendMessage(bytes, size);
      } catch (const std::exception& e) {
        Report(e.what());
      }
    }
    senders_.fetch_sub(1);
  }

  void StartInput(Deliver deliver) override {
    deliver_ = std::move(deliver);
    deliverer_ = std::thread([this] { Deliverer(); });
  }

  void StopInput() override {
#if KOTU_HUB_WITH_JACK
    watch_.reset();  // the ports stay as they are from now on
#endif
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
  std::string OpenBoth(RtMidi::Api api, bool* unknown, std::vector<std::string>* waiting) {
    try {
      out_ = std::make_unique<RtMidiOut>(api, name_);
      out_->setErrorCallback(&RtMidiPorts::OnError, this);
      // On JACK this connects once more if the constructor could not; the
      // failure then arrives through OnError instead of a crash below.
      out_->getPortCount();
      if (failed_.load()) return first_error_;
      in_ = std::make_unique<RtMidiIn>(api, name_);
      in_->setErrorCallback(&RtMidiPorts::OnError, this);
      in_->ignoreTypes(false, true, true);  // system exclusive whole; no clock or active sensing
      in_->setCallback(&RtMidiPorts::OnInput, this);
      in_->getPortCount();
      if (failed_.load()) return first_error_;

      // Both names must match before either port opens. Each is chosen
      // again at the moment its port is connected, by name among the ports
      // there are then, this program's own left out: the output port the
      // hub has just opened is among the input's choices, and takes a place
      // in the list that may come before the named port's.
      std::optional<unsigned> out_index, in_index;
      // A port to wait for opens unconnected, its line said by the caller.
      const auto missing = [&](const std::string& line, bool* pending) {
        if (line.empty()) return false;
        if (waiting != nullptr) {
          waiting->push_back(line.substr(Said("").size()));
          *pending = true;
          return false;
        }
        *unknown = true;
        return true;
      };
      {
        const std::string out_line = Choose(*out_, "output", connect_out_, name_, &out_index, &out_peer_);
        const std::string in_line = Choose(*in_, "input", connect_in_, name_, &in_index, &in_peer_);
        if (missing(out_line, &out_pending_)) return out_line;
        if (missing(in_line, &in_pending_)) return in_line;
      }

      out_index.reset();
      if (const std::string line = Choose(*out_, "output", connect_out_, name_, &out_index, &out_peer_);
          !out_pending_ && missing(line, &out_pending_)) {
        return line;
      }
      if (out_index) {
        out_->openPort(*out_index, name_);
      } else {
        out_->openVirtualPort(name_);
      }
      if (failed_.load()) return first_error_;
      in_index.reset();
      if (const std::string line = Choose(*in_, "input", connect_in_, name_, &in_index, &in_peer_);
          !in_pending_ && missing(line, &in_pending_)) {
        return line;
      }
      if (in_index) {
        in_->openPort(*in_index, name_);
      } else {
        in_->openVirtualPort(name_);
      }
      if (failed_.load()) return first_error_;
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

#if KOTU_HUB_WITH_JACK
  // The watch thread: the server is there (again). A port that --midi-in or
  // --midi-out names may come later than the server: the hub's ports open
  // at once all the same, and it is connected when it appears
  // (ConnectPending). Any other failure is tried again a second later.
  bool Reattach() {
    bool unknown = false;
    std::vector<std::string> waiting;
    if (const std::string why = OpenPorts(&unknown, &waiting); !why.empty()) {
      if (why != last_reopen_error_)
        SayLine("cannot open the MIDI ports on JACK: " + why + "; trying again every second");
      last_reopen_error_ = why;
      return false;
    }
    last_reopen_error_.clear();
    SayLine(OpenLine());
    for (const std::string& line : waiting) SayLine(line + "; connected when it appears");
    changed_(true);
    return true;
  }

  // The watch thread, through the watch's client: connects the ports that
  // --midi-in and --midi-out name and that were not there when the ports
  // opened, each chosen by name among the ports there are now (the hub's
  // own left out); says so once all are connected. Returns whether one is
  // still missing.
  bool ConnectPending(jack_client_t* client) {
    if (!in_pending_ && !out_pending_) return false;
    const std::vector<std::string> sources = JackPortNames(client, JackPortIsOutput);
    const std::vector<std::string> sinks = JackPortNames(client, JackPortIsInput);
    const auto own = [this](const std::vector<std::string>& names) -> const std::string* {
      for (const std::string& n : names)
        if (IsOwnPort(n, name_)) return &n;
      return nullptr;
    };
    const auto connect = [client](const std::string& from, const std::string& to) {
      const int result = jack_connect(client, from.c_str(), to.c_str());
      return result == 0 || result == EEXIST;
    };
    if (out_pending_) {
      const std::string* ours = own(sources);
      const auto chosen = ChooseOtherPort(sinks, connect_out_, name_);
      if (ours != nullptr && chosen && connect(*ours, sinks[*chosen])) {
        out_peer_ = sinks[*chosen];
        out_pending_ = false;
      }
    }
    if (in_pending_) {
      const std::string* ours = own(sinks);
      const auto chosen = ChooseOtherPort(sources, connect_in_, name_);
      if (ours != nullptr && chosen && connect(sources[*chosen], *ours)) {
        in_peer_ = sources[*chosen];
        in_pending_ = false;
      }
    }
    if (in_pending_ || out_pending_) return true;
    SayLine(OpenLine());
    return false;
  }
  // The watch thread: the server has gone away. Said first: closing the
  // ports of a server that is gone can take RtMidi a second.
  void Detach() {
    SayLine("the JACK server has gone away: " + ThisProgram().while_jack_away + ", and the MIDI ports \"" + name_ +
            "\" open again when it is back");
    changed_(false);
    ClosePorts();
  }
#endif

  // RtMidi's input thread (ALSA) or the JACK process thread: queue, wake,
  // never wait.
  static void OnInput(double, std::vector<unsigned char>* message, void* self_pointer) {
    auto* self = static_cast<RtMidiPorts*>(self_pointer);
    if (message == nullptr || message->empty()) return;
    if (message->size() > MessageRing::kLongest) {
      self->too_long_.fetch_add(1);
      self->Wake();
      return;
    }
    if (!self->ring_.Push(message->data(), message->size())) {
      self->dropped_.fetch_add(1);
      return;
    }
    self->Wake();
  }

  // Any thread that calls RtMidi: the main thread or the JACK watch while
  // opening and closing, the server thread while sending.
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
      while (ring_.Pop([this](const std::uint8_t* bytes, std::size_t size) { deliver_(bytes, size); })) {
      }
      if (const unsigned long lost = too_long_.exchange(0))
        SayLine(std::to_string(lost) + " MIDI input messages dropped: system exclusive longer than " +
                std::to_string(MessageRing::kLongest) + " bytes does not fit in one datagram");
      if (const unsigned long lost = dropped_.exchange(0))
        SayLine(std::to_string(lost) + " MIDI input messages dropped: they came faster than " +
                ThisProgram().input_sender + " sent them");
    }
  }

  const MidiSystem system_;
  const std::string name_;
  const std::string connect_in_, connect_out_;  // --midi-in, --midi-out
  const StateChanged changed_;
  std::string in_peer_, out_peer_;  // set while opening
  // The ports: set and reset by the thread that owns them (main, then the
  // watch thread, then main again once the watch has stopped).
  std::unique_ptr<RtMidiOut> out_;
  std::unique_ptr<RtMidiIn> in_;
  // What Send uses: out_ while it is open, else null; and how many sends
  // are using it.
  std::atomic<RtMidiOut*> live_out_{nullptr};
  std::atomic<int> senders_{0};
  // Whether the port that --midi-in (--midi-out) names is still to be
  // connected: the thread that owns the ports.
  bool in_pending_ = false, out_pending_ = false;
#if KOTU_HUB_WITH_JACK
  std::string last_reopen_error_;  // the watch thread's
  std::unique_ptr<JackWatch> watch_;
#endif

  // While OpenPorts runs, errors are collected here instead of shown.
  std::atomic<bool> opening_{true};
  std::atomic<bool> failed_{false};
  std::string first_error_;  // written once, by the thread that set failed_

  MessageRing ring_;
  std::atomic<unsigned long> dropped_{0};
  std::atomic<unsigned long> too_long_{0};  // system exclusive longer than kLongest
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

bool MidiPorts::CheckChoices(const Options& options) {
  if (options.midi_in.empty() && options.midi_out.empty()) return true;
  if (!Missing(options.midi).empty()) return true;  // Open says so, or waits for JACK
  const RtMidi::Api api = options.midi == MidiSystem::kJack ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
  try {
    RtMidiIn in(api, ThisProgram().name + " ports");
    RtMidiOut out(api, ThisProgram().name + " ports");
    std::optional<unsigned> index;
    std::string peer;
    const std::string own;  // this hub has no ports yet
    for (const std::string& line : {Choose(out, "output", options.midi_out, own, &index, &peer),
                                    Choose(in, "input", options.midi_in, own, &index, &peer)}) {
      if (line.empty()) continue;
      std::fputs((line + "\n").c_str(), stderr);
      return false;
    }
  } catch (const std::exception&) {
    return true;  // Open says what is wrong
  }
  return true;
}

std::unique_ptr<MidiPorts> MidiPorts::Open(const Options& options, const std::string& name, StateChanged changed,
                                           bool* unknown_port) {
  const MidiSystem system = options.midi;
#if KOTU_HUB_WITH_JACK
  if (system == MidiSystem::kJack && !JackServerRunning()) {
    // Waits for one.
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    SayLine(std::string("no JACK server is running (server \"") + (server && *server ? server : "default") +
            "\"; start one, for example with qjackctl or \"jackd -d alsa\"): the MIDI ports open when it runs, and " +
            ThisProgram().until_jack_runs);
    changed(false);
    auto ports = std::make_unique<RtMidiPorts>(system, name, options.midi_in, options.midi_out, std::move(changed));
    ports->FollowJackServer(false);
    return ports;
  }
#endif
  if (const std::string missing = Missing(system); !missing.empty()) {
    SayLine(missing + "; running network-only");
    return nullptr;
  }
  auto ports = std::make_unique<RtMidiPorts>(system, name, options.midi_in, options.midi_out, changed);
  if (const std::string why = ports->OpenPorts(unknown_port); !why.empty()) {
    if (*unknown_port) {
      std::fputs((why + "\n").c_str(), stderr);
    } else {
      SayLine(std::string("cannot open the MIDI ports on ") + MidiSystemName(system) + ": " + why +
              "; running network-only");
    }
    return nullptr;
  }
  SayLine(ports->OpenLine());
  changed(true);
#if KOTU_HUB_WITH_JACK
  if (system == MidiSystem::kJack) ports->FollowJackServer(true);
#endif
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
