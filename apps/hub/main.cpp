// kotu-hub: makes this computer the hub of a KoTU MIDI network, with local
// MIDI ports, a status view and scripting. It drives the library only
// through KoTUCLI::KoTU, as any embedding application would.
//
// Threads: main (set-up, the wait for a stop signal, shutdown); the hub's
// own (server, discovery, activity decays), which run the callbacks below;
// the MIDI system's and the ports' delivering thread; the stdin reader; the
// view's drawing thread; after the first stop signal, a watcher for a second.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/hub/command_line.h"
#include "apps/hub/commentary.h"
#include "apps/hub/held_notes.h"
#include "apps/hub/join_requests.h"
#include "apps/hub/local_addresses.h"
#include "apps/hub/midi_ports.h"
#include "apps/hub/midi_stream.h"
#include "apps/hub/name_lookups.h"
#include "apps/hub/options.h"
#include "apps/hub/output_port.h"
#include "apps/hub/program.h"
#include "apps/hub/remote_table.h"
#include "apps/hub/second_hub.h"
#include "apps/hub/status_text.h"
#include "apps/hub/stdin_script.h"
#include "apps/hub/stop_signals.h"
#include "apps/hub/unreachable_timer.h"
#include "apps/hub/view.h"
#include "host/kotu_cli.h"
#include "net/address.h"
#include "net/link_reach.h"

namespace {

using namespace kotu_hub;

// Whether a library line is shown at `level`. Error lines always are.
bool Shown(LogLevel level, KoTUCLI::ConsoleStream stream, KoTUCLI::ConsoleLineKind kind) {
  if (stream == KoTUCLI::ConsoleStream::Error) return true;
  switch (level) {
    case LogLevel::kAll:
      return true;
    case LogLevel::kEvents:
      return kind == KoTUCLI::ConsoleLineKind::Event;
    case LogLevel::kNone:
      break;
  }
  return false;
}

// The first "Listening on: " line of the component, handed from the server
// thread to the main thread. The server thread holds the lock only to store.
class FirstListening {
 public:
  // Server thread.
  void Offer(const std::string& status) {
    std::optional<Listening> listening = ParseListening(status);
    if (!listening) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (listening_) return;
      listening_ = std::move(listening);
    }
    arrived_.notify_all();
  }
  // Main thread: waits up to `timeout`; nothing if the hub could not bind.
  std::optional<Listening> Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    arrived_.wait_for(hold, timeout, [this] { return listening_.has_value(); });
    return listening_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<Listening> listening_;  // guarded by mutex_
};

// kotu-hub itself. Owns its parts as members, declared in the order in which
// each may use the ones before it: they are destroyed in the reverse order,
// so nothing (the view's drawing thread, a name lookup, the hub's server
// thread, the ports' input) outlives what it uses, on every way out of Run.
// Not copyable.
//
// Threads: construction, Run and destruction on the main thread.
class HubProgram {
 public:
  // Redirects the console to the view: before anything is printed.
  explicit HubProgram(const Options& options);
  // Stops what Run started, if Run did not get to it.
  ~HubProgram() { Stop(); }
  HubProgram(const HubProgram&) = delete;
  HubProgram& operator=(const HubProgram&) = delete;

  // Runs the hub until a stop signal; returns the exit status.
  int Run();

 private:
  // Library lines: any thread that prints. The lines of the main thread (the
  // last one, "Exiting master.") wait for room; no other thread ever waits.
  void OnConsoleLine(KoTUCLI::ConsoleStream stream, KoTUCLI::ConsoleLineKind kind, std::string_view line);
  // Server thread.
  void OnRemoteEvent(KoTUCLI::RemoteEvent event, const KoTUCLI::RemoteAddress& address);
  // The admission check (--allow, --max-remotes, --ask). Server thread.
  bool Admit(const KoTUCLI::RemoteAddress& address, int connected, std::string& reason);
  // The musician admits `id` (--ask): the view's thread or the stdin
  // reader's.
  void AdmitByHand(const RemoteId& id);
  // The line "admit ADDRESS" on --stdin; why it did nothing, if it did not.
  std::string AdmitLine(std::string_view argument);
  // Forgets the connected remote `id` (d in the table, "forget ADDRESS" on
  // --stdin, --forget-unreachable): its goodbye, and its place is free.
  // Whether it was connected. Any thread but the server thread's callbacks'.
  bool ForgetRemote(const RemoteId& id);
  // The line "forget ADDRESS" on --stdin.
  std::string ForgetLine(std::string_view argument);
  // The system reported a connected remote unreachable: what it holds ends
  // at once, and its row is marked. Server thread.
  void OnUnreachable(const KoTUCLI::RemoteAddress& address);
  // It was heard from: an unreachable mark and its clock go. Server thread.
  void OnHeard(const RemoteId& id, bool was_unreachable);
  // Server thread: every message of a datagram from a remote into the
  // output port, noted in the held notes; the rest of one that is not valid
  // MIDI said in one line.
  void OnDatagram(const KoTUCLI::RemoteAddress& source, const std::uint8_t* bytes, std::size_t n);
  // MIDI panic: every held note ended, and All Notes Off and the pedal up
  // on every channel, at the output port and at every remote still
  // connected. Any thread.
  void Panic();
  // What `holder` held, ended at the output port and at every remote but
  // the holder, which never hears back what it played. Any thread.
  void ReleaseHeldBy(const RemoteId& holder);
  // The same for every remote that holds something. Any thread.
  void ReleaseEveryHolder();
  // The network's half of the two above: `messages` to every remote still
  // connected, or to all but `holder`. Any thread.
  void TellEveryone(const std::vector<MidiMessage>& messages);
  void TellAllBut(const RemoteId& holder, const std::vector<MidiMessage>& messages);
  // What is played into the input port (or given on --stdin), one whole
  // message: Note off, Note on and Control Change as the library's own
  // messages, everything else as raw bytes. The ports' or stdin's thread.
  void PlayIn(const std::uint8_t* bytes, std::size_t n);
  // Once the server port is known: where remotes can reach the hub, and
  // whether another hub has port 1802. Main thread.
  void SayWhereToConnect(const Listening& listening);
  // The ports are named after the server port, so they open once it is
  // known. Main thread.
  void OpenPorts(const std::optional<Listening>& listening);
  // Ends the notes remotes hold, disposes of the hub and closes the ports,
  // the commentary and the view, in that order. Main thread; a second call
  // does nothing.
  void Stop();

  const Options& options_;
  const bool commentary_shown_;
  const std::thread::id main_thread_;
  StopSignals signals_;  // before any thread starts
  // Everything the hub's threads print goes through here, to a writer
  // thread of its own: nothing that carries MIDI waits for the output.
  Commentary output_;
  // Notes that remotes hold, who is connected, and who waits to be
  // admitted (--ask).
  HeldNotes held_;
  RemoteTable table_;
  JoinRequests requests_;
  // Draws the table and the held notes, and writes to the commentary.
  std::unique_ptr<View> view_;
  // Tells the table and the view.
  NameLookups names_;
  // Reports the ports' state to the view; puts out what held_ notes.
  OutputPort output_port_{held_};
  FirstListening first_listening_;
  // --forget-unreachable; none without it. Told by the hub's server thread;
  // its own thread calls the hub, and is stopped before the hub is disposed.
  std::unique_ptr<UnreachableTimer> forget_unreachable_;
  // Its threads call back into everything above.
  KoTUCLI::KoTU hub_;
  // Calls the hub.
  std::unique_ptr<StdinScript> script_;
  // Whether the engine's server has bound its port: its status line may
  // still be on its way (names are looked up for it), but remotes can reach
  // the hub. Set on the server thread.
  std::atomic<bool> server_bound_{false};
  // The hub has said that it admits no more remotes; until one leaves.
  std::atomic<bool> full_said_{false};
  // The refusal lines of remotes waiting to be admitted (--ask) kept out
  // of the commentary. Server thread.
  QuietRefusals quiet_refusals_;
  bool started_ = false;  // Run got as far as starting the hub
  bool stopped_ = false;
};

HubProgram::HubProgram(const Options& options)
    : options_(options),
      commentary_shown_(options.log != LogLevel::kNone),
      main_thread_(std::this_thread::get_id()),
      output_(Commentary::StandardStreams(), Commentary::kDefaultCapacity,
              commentary_shown_ ? OutputStream::kOut : OutputStream::kErr),
      view_(MakeView(!commentary_shown_, !options.script, &output_)),
      names_(LookUpName, [this](const RemoteId& id, const std::string& name) {
        table_.Named(id, name);
        view_->RemotesChanged();
      }) {
  // The connected remotes, then those that wait to be admitted.
  view_->SetRemoteRows([this] {
    std::vector<RemoteRow> rows = table_.Rows(held_);
    for (RemoteRow& r : requests_.Rows(JoinRequests::Clock::now())) rows.push_back(std::move(r));
    return rows;
  });
}

void HubProgram::OnConsoleLine(KoTUCLI::ConsoleStream stream, KoTUCLI::ConsoleLineKind kind, std::string_view line) {
  if (line.starts_with("Successfully bound UDP server port ")) server_bound_ = true;
  if (!Shown(options_.log, stream, kind)) return;
  if (options_.admission.ask && stream == KoTUCLI::ConsoleStream::Output && !quiet_refusals_.Shown(line)) return;
  const OutputStream to = stream == KoTUCLI::ConsoleStream::Error ? OutputStream::kErr : OutputStream::kOut;
  if (std::this_thread::get_id() == main_thread_) {
    output_.WriteWaiting(to, line);
  } else {
    output_.Write(to, line);
  }
}

void HubProgram::OnRemoteEvent(KoTUCLI::RemoteEvent event, const KoTUCLI::RemoteAddress& address) {
  const RemoteId id = IdOf(address);
  switch (event) {
    case KoTUCLI::RemoteEvent::Joined:
      requests_.Joined(id);
      table_.Joined(id, ShownAddress(address), RemoteTable::Clock::now(), std::chrono::system_clock::now());
      names_.Request(address);
      view_->RemoteJoined(ShownAddress(address));
      break;
    case KoTUCLI::RemoteEvent::Reconnected:
      OnHeard(id, table_.Heard(id, RemoteTable::Clock::now()));
      break;
    case KoTUCLI::RemoteEvent::Left:
      full_said_.store(false);  // said again when the hub is full again
      ReleaseHeldBy(id);
      table_.Left(id);
      if (forget_unreachable_) forget_unreachable_->Heard(id);
      view_->RemoteLeft(ShownAddress(address));
      break;
  }
  view_->RemotesChanged();
}

// Said once when a remote is refused because `most` remotes are connected.
std::string FullLine(int most) {
  return std::to_string(most) + (most == 1 ? " remote is" : " remotes are") +
         " connected, as many as this hub admits (--max-remotes " + std::to_string(most) +
         "; 0 for no limit): new remotes are refused until one leaves";
}

bool HubProgram::Admit(const KoTUCLI::RemoteAddress& address, int connected, std::string& reason) {
  const AdmissionRules& rules = options_.admission;
  if (rules.ask && rules.Allows(address.bytes)) {
    const JoinRequests::Answer answer = requests_.Asked(IdOf(address), ShownAddress(address),
                                                        JoinRequests::Clock::now(), std::chrono::system_clock::now());
    if (!answer.admitted) {
      if (answer.new_row) {
        output_.Write(OutputStream::kErr,
                      WantsToJoinLine(ShownAddress(address), view_->ReadsKeys(), options_.script) + "\n");
        view_->RemotesChanged();
      }
      if (answer.say_full) output_.Write(OutputStream::kErr, WaitingListFullLine() + "\n");
      reason = answer.listed ? kWaitingReason : kListFullReason;
      quiet_refusals_.Decided(answer.listed ? QuietRefusals::Decision::kRefusedQuietly
                                            : QuietRefusals::Decision::kRefused);
      return false;
    }
  }
  reason = rules.RefusalReason(address.bytes, connected);
  if (!reason.empty() && rules.Full(connected) && !full_said_.exchange(true))
    output_.Write(OutputStream::kErr, Said(FullLine(rules.max_remotes)) + "\n");
  // Last, since it asks the system: only for a request that would join.
  if (reason.empty() && !rules.admit_unknown &&
      kotu::net::ReachOf(std::bit_cast<kotu::net::Address6>(address)) == kotu::net::LinkReach::kUnknown)
    reason = kUnknownOnLinkReason;
  quiet_refusals_.Decided(reason.empty() ? QuietRefusals::Decision::kAdmitted : QuietRefusals::Decision::kRefused);
  return reason.empty();
}

KoTUCLI::RemoteAddress AddressOf(const RemoteId& id);

void HubProgram::AdmitByHand(const RemoteId& id) {
  output_.Write(OutputStream::kErr, AdmittedLine(ShownAddress(AddressOf(id)), requests_.Admit(id)) + "\n");
  view_->RemotesChanged();
}

std::string HubProgram::AdmitLine(std::string_view argument) {
  const auto bytes = ParseIpAddress(argument);
  if (!bytes) return "'" + std::string(argument) + "' is not an IPv4 or IPv6 address";
  if (!options_.admission.ask) return "every remote is admitted without --ask";
  AdmitByHand(*bytes);
  return {};
}

KoTUCLI::RemoteAddress AddressOf(const RemoteId& id) {
  KoTUCLI::RemoteAddress address;
  std::copy(id.begin(), id.end(), address.bytes);
  return address;
}

bool HubProgram::ForgetRemote(const RemoteId& id) { return hub_.Forget(AddressOf(id)); }

std::string HubProgram::ForgetLine(std::string_view argument) {
  const auto bytes = ParseIpAddress(argument);
  if (!bytes) return "'" + std::string(argument) + "' is not an IPv4 or IPv6 address";
  if (!ForgetRemote(*bytes)) return ShownAddress(AddressOf(*bytes)) + " is not connected";
  return {};
}

// Said when a connected remote is reported unreachable; `forget_after` is
// --forget-unreachable's seconds, 0 without it.
std::string UnreachableLine(const std::string& address, int forget_after) {
  std::string line = address + " is unreachable (the system reports that nobody receives there): what it held is ended";
  if (forget_after > 0)
    line += ", and it is forgotten if it stays so for " + std::to_string(forget_after) + " s (--forget-unreachable)";
  return Said(line);
}

void HubProgram::OnUnreachable(const KoTUCLI::RemoteAddress& address) {
  const RemoteId id = IdOf(address);
  ReleaseHeldBy(id);
  if (table_.Unreachable(id)) {
    output_.Write(OutputStream::kErr, UnreachableLine(ShownAddress(address), options_.forget_unreachable) + "\n");
    if (forget_unreachable_) forget_unreachable_->Unreachable(id, UnreachableTimer::Clock::now());
  }
  view_->RemotesChanged();
}

void HubProgram::OnHeard(const RemoteId& id, bool was_unreachable) {
  if (!was_unreachable) return;
  if (forget_unreachable_) forget_unreachable_->Heard(id);
  output_.Write(OutputStream::kErr, Said(ShownAddress(AddressOf(id)) + " is heard from again") + "\n");
}

void HubProgram::PlayIn(const std::uint8_t* bytes, std::size_t n) {
  const int type = bytes[0] >> 4;
  if (n == 3 && (type == 0x8 || type == 0x9 || type == 0xB)) {
    hub_.ProcessMidiMsg(bytes[0], bytes[1], bytes[2]);
    return;
  }
  try {
    hub_.ProcessMidiBytes(bytes, n);
  } catch (const std::invalid_argument& e) {
    output_.Write(OutputStream::kErr, std::string("kotu-hub: MIDI input not sent: ") + e.what() + "\n");
  }
}

void HubProgram::OnDatagram(const KoTUCLI::RemoteAddress& source, const std::uint8_t* bytes, std::size_t n) {
  bool had_ports = false;
  const MidiStreamEnd end = output_port_.Play(IdOf(source), bytes, n, &had_ports);
  if (end.fault != MidiStreamFault::kNone && had_ports)
    output_.Write(OutputStream::kErr, Said(NotPutOutLine(ShownAddress(source), end, bytes, n)) + "\n");
  view_->RemotesChanged();
}

void HubProgram::Panic() {
  TellEveryone(output_port_.Release([](HeldNotes& held) { return held.Panic(); }));
}

void HubProgram::ReleaseHeldBy(const RemoteId& holder) {
  TellAllBut(holder, output_port_.Release([&holder](HeldNotes& held) { return held.Release(holder); }));
}

void HubProgram::ReleaseEveryHolder() {
  for (const auto& [holder, messages] : output_port_.Release([](HeldNotes& held) { return held.ReleaseEach(); }))
    TellAllBut(holder, messages);
}

void HubProgram::TellEveryone(const std::vector<MidiMessage>& messages) {
  std::vector<std::uint8_t> datagram;
  std::size_t notes_off = 0;
  for (const MidiMessage& m : messages) {
    std::uint8_t bytes[3];
    const std::size_t n = EncodeMessage(m, bytes);
    datagram.insert(datagram.end(), bytes, bytes + n);
    notes_off += (m.status >> 4) == 0x8;
  }
  OnConsoleLine(KoTUCLI::ConsoleStream::Output, KoTUCLI::ConsoleLineKind::Event,
                "Panic: " + std::to_string(notes_off) + " Note off, All Notes Off and the pedal up on every channel\n");
  // One datagram, or as few as hold it, each of whole messages.
  constexpr std::size_t kMost = 1500 / 3 * 3;
  for (std::size_t at = 0; at < datagram.size(); at += kMost)
    hub_.ProcessMidiBytes(datagram.data() + at, std::min(kMost, datagram.size() - at));
}

void HubProgram::TellAllBut(const RemoteId& holder, const std::vector<MidiMessage>& messages) {
  KoTUCLI::RemoteAddress except;
  std::copy(holder.begin(), holder.end(), except.bytes);
  for (const MidiMessage& m : messages) hub_.ProcessMidiMsgToAllBut(except, m.status, m.data1, m.data2);
}

void HubProgram::SayWhereToConnect(const Listening& listening) {
  const std::vector<LocalAddress> addresses = ForRemotes(ListLocalAddresses());
  std::vector<std::string> texts;
  for (const LocalAddress& a : addresses) texts.push_back(a.text);
  view_->SetAddresses(texts);
  std::string lines = "kotu-hub: " + WhereToConnectLine(addresses, listening.port, listening.host_name) + "\n";
  if (const std::string second = SecondHubLine(listening.port, options_.midi); !second.empty())
    lines += "kotu-hub: " + second + "\n";
  output_.WriteWaiting(OutputStream::kErr, lines);  // after the status line queued before it
}

void HubProgram::OpenPorts(const std::optional<Listening>& listening) {
  // A port named by --midi-in or --midi-out that has gone since the check is
  // said in one line, and the hub runs network-only.
  bool unknown_port = false;
  const std::string system = MidiSystemName(options_.midi);
  // Main thread, then the JACK watch's.
  output_port_.Set(MidiPorts::Open(
      options_, PortName(listening ? listening->port : 0),
      [this, system](bool open) { view_->SetTag(open ? system : system + " down"); }, &unknown_port));
}

int HubProgram::Run() {
  if (options_.midi == MidiSystem::kNone)
    std::fputs("kotu-hub: no local MIDI ports (--midi none); running network-only\n", stderr);
  // Ports that --midi-in or --midi-out name must be there before the hub
  // starts; the ports themselves open once its server port is known.
  if (options_.midi != MidiSystem::kNone && !MidiPorts::CheckChoices(options_)) return 2;  // said in one line
  view_->SetTag("no MIDI");

  // Below --log all, the engine formats no line per message at all.
  hub_.ConsoleLinesWanted =
      options_.log == LogLevel::kAll ? KoTUCLI::ConsoleLineKinds::All : KoTUCLI::ConsoleLineKinds::Events;
  hub_.ConsoleLineCallback = [this](KoTUCLI::ConsoleStream stream, KoTUCLI::ConsoleLineKind kind,
                                    std::string_view line) { OnConsoleLine(stream, kind, line); };
  view_->SetPanic([this] { Panic(); });
  View::RowActions actions;
  // a on a row that waits to be admitted; a connected remote is admitted.
  actions.admit = [this](const RemoteRow& row) {
    if (options_.admission.ask && row.state == kWantsToJoin) AdmitByHand(row.id);
  };
  // d on a connected row; one that waits to be admitted is not connected.
  actions.forget = [this](const RemoteRow& row) {
    if (row.state != kWantsToJoin && row.state != kAdmittedState) ForgetRemote(row.id);
  };
  view_->SetRowActions(std::move(actions));
  // The engine's names thread.
  hub_.SetStatusMessageCallback = [this](const std::string& text) {
    view_->SetStatus(text);
    first_listening_.Offer(text);
  };
  // Decay threads.
  hub_.SetIndicatorLevelCallback = [this](int indicator, int level) { view_->SetLevel(indicator, level); };
  // Server thread, all of the rest.
  hub_.RemoteMidiMessageCallback = [this](const KoTUCLI::RemoteAddress& source, int, int, int) {
    const RemoteId id = IdOf(source);
    OnHeard(id, table_.Message(id, RemoteTable::Clock::now()));
  };
  // Right after it (or alone, for a datagram whose first message the
  // component does not deliver): the whole datagram, for the output port
  // and the held notes.
  hub_.RemoteDatagramCallback = [this](const KoTUCLI::RemoteAddress& source, const std::uint8_t* bytes, std::size_t n) {
    OnDatagram(source, bytes, n);
  };
  hub_.RemoteUnreachableCallback = [this](const KoTUCLI::RemoteAddress& address) { OnUnreachable(address); };
  if (options_.forget_unreachable > 0) {
    // Its own thread, which forgets.
    forget_unreachable_ = std::make_unique<UnreachableTimer>(
        std::chrono::seconds(options_.forget_unreachable), [this](const RemoteId& id) {
          if (ForgetRemote(id))
            output_.Write(OutputStream::kErr,
                          Said("forgot " + ShownAddress(AddressOf(id)) + ": unreachable for " +
                               std::to_string(options_.forget_unreachable) + " s (--forget-unreachable)") +
                              "\n");
        });
  }
  hub_.RemoteEventCallback = [this](KoTUCLI::RemoteEvent event, const KoTUCLI::RemoteAddress& address) {
    OnRemoteEvent(event, address);
  };
  // Without --allow and --ask and with --max-remotes 0 there is no check:
  // everyone is admitted, and nothing is printed about it. Server thread.
  if (!options_.admission.AdmitsEveryone()) {
    hub_.AdmitRemoteCallback = [this](const KoTUCLI::RemoteAddress& address, int connected, std::string& reason) {
      return Admit(address, connected, reason);
    };
  }
  started_ = true;
  if (options_.realtime) hub_.RequestRealtimeScheduling(kRealtimePriority);
  hub_.InitializeInstance();

  // Nothing if the hub could not bind.
  const std::optional<Listening> listening = first_listening_.Wait(std::chrono::seconds(5));
  if (!listening && !server_bound_) {
    // The engine has no server (its lines above say why): no remote can
    // ever reach this hub, so it does not run deaf.
    output_.WriteWaiting(OutputStream::kErr, "kotu-hub: the hub has no server, so no remote can reach it; stopping\n");
    Stop();
    return 1;
  }
  if (listening) SayWhereToConnect(*listening);
  if (options_.midi != MidiSystem::kNone) OpenPorts(listening);

  // Both deliver on threads of their own; ProcessMidiMsg may be called
  // from any thread.
  if (MidiPorts* ports = output_port_.ports()) {
    ports->StartInput([this](const std::uint8_t* bytes, std::size_t n) { PlayIn(bytes, n); });
  }
  if (options_.script) {
    StdinScript::Commands commands;
    commands["admit"] = [this](std::string_view argument) { return AdmitLine(argument); };
    commands["forget"] = [this](std::string_view argument) { return ForgetLine(argument); };
    script_ = std::make_unique<StdinScript>(
        [this](const MidiMessage& m) {
          std::uint8_t bytes[3];
          if (const std::size_t n = EncodeMessage(m, bytes)) PlayIn(bytes, n);
        },
        [this] { Panic(); }, std::move(commands));
  }

  signals_.WaitForStop([this] { view_->Resize(); });

  // Disposal may wait up to about 1.3 s for the activity decays; a second
  // signal meanwhile ends the process at once (the goodbyes are sent first).
  signals_.WatchForSecond([this] { view_->Resize(); },
                          [this](int signal_number) {
                            view_->Abandon();
                            std::_Exit(128 + signal_number);
                          });
  Stop();
  return 0;
}

void HubProgram::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (started_) {
    // No ProcessMidiMsg may run during or after Dispose.
    if (MidiPorts* ports = output_port_.ports()) ports->StopInput();
    script_.reset();
    view_->SetPanic(nullptr);
    view_->SetRowActions({});
    if (forget_unreachable_) forget_unreachable_->Stop();  // forgets nothing more
    // What remotes still hold is ended before the goodbyes, for the others
    // (each holder is still connected); from now on nothing more from them
    // reaches the output port.
    hub_.RemoteDatagramCallback = nullptr;
    hub_.RemoteMidiMessageCallback = nullptr;
    hub_.RemoteEventCallback = nullptr;
    hub_.RemoteUnreachableCallback = nullptr;
    ReleaseEveryHolder();
    hub_.Dispose();
    // A datagram the server thread was putting out as the callbacks were
    // cleared may have noted a note since: ended at the output port too (the
    // remotes have had their goodbyes).
    ReleaseEveryHolder();
    if (commentary_shown_) output_.WriteWaiting(OutputStream::kOut, "\n");  // ends "Exiting master."
    signals_.EndWatch();
  }
  // The server thread, the last user of the output port, has been joined.
  output_port_.Reset();
  output_.Close();  // everything written, "Exiting master." last
  view_->Close();
}

int Run(const Options& options) {
  HubProgram program(options);
  return program.Run();
}

}  // namespace

int main(int argc, char** argv) {
  // The commentary appears line by line, also in a pipe or a log.
  ShowOutputLineByLine();
  std::setlocale(LC_CTYPE, "");

  std::string error;
  const std::optional<Options> options = ParseOptions(argc, argv, ConfigPlacesOfThisProcess(), &error);
  if (const std::optional<int> status = AnswerWithoutRunning(options.has_value(), error, options && options->help,
                                                             options && options->version, HelpText, VersionText))
    return *status;
  if (options->list_ports) return MidiPorts::ListPorts(options->midi);
  try {
    return Run(*options);
  } catch (const std::exception& e) {  // the hub's threads could not be started
    std::fprintf(stderr, "kotu-hub: cannot run the hub: %s\n", e.what());
    return 1;
  }
}
