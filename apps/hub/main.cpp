// kotu-hub: makes this computer the hub of a KoTU MIDI network, with local
// MIDI ports, a status view and scripting. It drives the library only
// through KoTUCLI::KoTU, as any embedding application would.
//
// Threads: main (set-up, the wait for a stop signal, shutdown); the hub's
// own (server, discovery, activity decays), which run the callbacks below;
// the MIDI system's and the ports' delivering thread; the stdin reader; the
// view's drawing thread; after the first stop signal, a watcher for a second.
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/hub/command_line.h"
#include "apps/hub/commentary.h"
#include "apps/hub/held_notes.h"
#include "apps/hub/local_addresses.h"
#include "apps/hub/midi_ports.h"
#include "apps/hub/name_lookups.h"
#include "apps/hub/options.h"
#include "apps/hub/remote_table.h"
#include "apps/hub/second_hub.h"
#include "apps/hub/status_text.h"
#include "apps/hub/stdin_script.h"
#include "apps/hub/stop_signals.h"
#include "apps/hub/view.h"
#include "host/kotu_cli.h"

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

int Run(const Options& options) {
  StopSignals signals;  // before any thread starts
  const bool commentary_shown = options.log != LogLevel::kNone;
  // Everything the hub's threads print goes through here, to a writer thread
  // of its own: nothing that carries MIDI waits for the output.
  Commentary output(Commentary::StandardStreams(), Commentary::kDefaultCapacity,
                    commentary_shown ? OutputStream::kOut : OutputStream::kErr);
  std::unique_ptr<View> view = MakeView(!commentary_shown, !options.script, &output);

  std::unique_ptr<MidiPorts> ports;
  if (options.midi == MidiSystem::kNone)
    std::fputs("kotu-hub: no local MIDI ports (--midi none); running network-only\n", stderr);
  // Ports that --midi-in or --midi-out name must be there before the hub
  // starts; the ports themselves open once its server port is known.
  if (options.midi != MidiSystem::kNone && !MidiPorts::CheckChoices(options)) {  // said in one line
    view->Close();
    return 2;
  }
  view->SetTag("no MIDI");

  {
    KoTUCLI::KoTU hub;
    // Any thread that prints. The lines of this thread (the last one,
    // "Exiting master.") wait for room; no other thread ever waits.
    const std::thread::id main_thread = std::this_thread::get_id();
    hub.ConsoleLineCallback = [&output, &options, main_thread](KoTUCLI::ConsoleStream stream,
                                                               KoTUCLI::ConsoleLineKind kind, std::string_view line) {
      if (!Shown(options.log, stream, kind)) return;
      const OutputStream to = stream == KoTUCLI::ConsoleStream::Error ? OutputStream::kErr : OutputStream::kOut;
      if (std::this_thread::get_id() == main_thread) {
        output.WriteWaiting(to, line);
      } else {
        output.Write(to, line);
      }
    };

    // Notes that remotes hold, and who is connected.
    HeldNotes held;
    RemoteTable table;
    NameLookups names(LookUpName, [&table, &view](const RemoteId& id, const std::string& name) {
      table.Named(id, name);
      view->RemotesChanged();
    });
    view->SetRemoteRows([&table, &held] { return table.Rows(held); });

    // The output port is written by the server thread (remote MIDI) and, for
    // the releases below, by others: one at a time.
    std::mutex output_mutex;
    auto to_output = [&ports, &output_mutex](int status, int data1, int data2) {
      if (!ports) return;
      std::lock_guard<std::mutex> hold(output_mutex);
      ports->Send(status, data1, data2);
    };
    // Messages that end held notes go to the output port and to every
    // remote still connected.
    auto to_everyone = [&hub, &to_output](const std::vector<MidiMessage>& messages) {
      for (const MidiMessage& m : messages) {
        to_output(m.status, m.data1, m.data2);
        hub.ProcessMidiMsg(m.status, m.data1, m.data2);
      }
    };
    auto panic = [&held, &to_everyone] { to_everyone(held.Panic()); };
    view->SetPanic(panic);

    FirstListening first_listening;
    // Server thread.
    hub.SetStatusMessageCallback = [&view, &first_listening](const std::string& text) {
      view->SetStatus(text);
      first_listening.Offer(text);
    };
    // Decay threads.
    hub.SetIndicatorLevelCallback = [&view](int indicator, int level) { view->SetLevel(indicator, level); };
    // Server thread, all of the rest (SendMidiMessageCallback once the
    // ports are open).
    hub.RemoteMidiMessageCallback = [&held, &table, &view](const KoTUCLI::RemoteAddress& source, int status, int data1,
                                                           int data2) {
      const RemoteId id = IdOf(source);
      held.Played(id, status, data1, data2);
      table.Message(id, RemoteTable::Clock::now());
      view->RemotesChanged();
    };
    hub.RemoteEventCallback = [&](KoTUCLI::RemoteEvent event, const KoTUCLI::RemoteAddress& address) {
      const RemoteId id = IdOf(address);
      switch (event) {
        case KoTUCLI::RemoteEvent::Joined:
          table.Joined(id, ShownAddress(address), RemoteTable::Clock::now(), std::chrono::system_clock::now());
          names.Request(address);
          view->RemoteJoined(ShownAddress(address));
          break;
        case KoTUCLI::RemoteEvent::Reconnected:
          table.Heard(id, RemoteTable::Clock::now());
          break;
        case KoTUCLI::RemoteEvent::Left:
          // Gone from the registry already: the releases reach the others.
          to_everyone(held.Release(id));
          table.Left(id);
          view->RemoteLeft(ShownAddress(address));
          break;
      }
      view->RemotesChanged();
    };
    // Without --allow or --max-remotes there is no check: everyone is
    // admitted, and nothing is printed about it.
    if (!options.admission.AdmitsEveryone()) {
      hub.AdmitRemoteCallback = [&rules = options.admission](const KoTUCLI::RemoteAddress& address, int connected,
                                                             std::string& reason) {
        reason = rules.RefusalReason(address.bytes, connected);
        return reason.empty();
      };
    }
    if (options.realtime) hub.RequestRealtimeScheduling(kotu_hub::kRealtimePriority);
    hub.InitializeInstance();

    // Once the server port is known: where remotes can reach the hub, and
    // whether another hub has port 1802. Nothing if the hub could not bind.
    const std::optional<Listening> listening = first_listening.Wait(std::chrono::seconds(5));
    if (listening) {
      const std::vector<LocalAddress> addresses = ForRemotes(ListLocalAddresses());
      std::vector<std::string> texts;
      for (const LocalAddress& a : addresses) texts.push_back(a.text);
      view->SetAddresses(texts);
      std::string lines = "kotu-hub: " + WhereToConnectLine(addresses, listening->port, listening->host_name) + "\n";
      if (const std::string second = SecondHubLine(listening->port, options.midi); !second.empty())
        lines += "kotu-hub: " + second + "\n";
      output.WriteWaiting(OutputStream::kErr, lines);  // after the status line queued before it
    }

    // The ports are named after the server port, so they open now. (A port
    // named by --midi-in or --midi-out that has gone since the check is
    // said in one line, and the hub runs network-only.)
    bool unknown_port = false;
    if (options.midi != MidiSystem::kNone) {
      const std::string system = MidiSystemName(options.midi);
      // Main thread, then the JACK watch's.
      std::unique_ptr<MidiPorts> opened = MidiPorts::Open(
          options, PortName(listening ? listening->port : 0),
          [&view, system](bool open) { view->SetTag(open ? system : system + " down"); }, &unknown_port);
      // The releases of a remote that leaves may be on their way to the
      // output already.
      std::lock_guard<std::mutex> hold(output_mutex);
      ports = std::move(opened);
    }
    if (ports) hub.SendMidiMessageCallback = to_output;  // server thread

    // Both deliver on threads of their own; ProcessMidiMsg may be called
    // from any thread.
    if (ports)
      ports->StartInput([&hub](int status, int data1, int data2) { hub.ProcessMidiMsg(status, data1, data2); });
    std::unique_ptr<StdinScript> script;
    if (options.script) {
      script = std::make_unique<StdinScript>(
          [&hub](const MidiMessage& m) { hub.ProcessMidiMsg(m.status, m.data1, m.data2); }, panic);
    }

    signals.WaitForStop([&view] { view->Resize(); });

    // Disposal may wait up to about 1.3 s for the activity decays; a second
    // signal meanwhile ends the process at once (the goodbyes are sent first).
    signals.WatchForSecond([&view] { view->Resize(); },
                           [&view](int signal_number) {
                             view->Abandon();
                             std::_Exit(128 + signal_number);
                           });
    // No ProcessMidiMsg may run during or after Dispose.
    if (ports) ports->StopInput();
    script.reset();
    view->SetPanic(nullptr);
    // What remotes still hold is ended before the goodbyes; from now on
    // nothing more from them reaches the output port.
    hub.SendMidiMessageCallback = nullptr;
    hub.RemoteMidiMessageCallback = nullptr;
    hub.RemoteEventCallback = nullptr;
    to_everyone(held.ReleaseAll());
    hub.Dispose();
    if (commentary_shown) output.WriteWaiting(OutputStream::kOut, "\n");  // ends "Exiting master."
    signals.EndWatch();
  }
  // The server thread, the last user of the output port, has been joined.
  ports.reset();
  output.Close();  // everything written, "Exiting master." last
  view->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The commentary appears line by line, also in a pipe or a log.
  ShowOutputLineByLine();
  std::setlocale(LC_CTYPE, "");

  std::string error;
  const std::optional<Options> options = ParseOptions(argc, argv, &error);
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
