// kotu-remote: makes this computer a remote of a KoTU hub, with local MIDI
// ports, a status view, scripting and a printout of what the hub sends. It
// uses the library only through the remote endpoint, as any remote program
// would, and kotu-hub's parts for everything on this side of the wire.
//
// Threads: main (set-up, the wait for a stop signal, shutdown); the
// endpoint's receive thread (MIDI callback) and connection thread (report
// callback); the finder (probes until a hub answers, when none is named);
// the admission check (probes a hub that does not answer requests to join);
// the MIDI system's and the ports' delivering thread; the stdin reader; the
// meters', the printer's and the view's threads; after the first stop
// signal, a watcher for a second.
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/hub/command_line.h"
#include "apps/hub/held_notes.h"
#include "apps/hub/midi_ports.h"
#include "apps/hub/midi_text.h"
#include "apps/hub/program.h"
#include "apps/hub/stdin_script.h"
#include "apps/hub/stop_signals.h"
#include "apps/hub/view.h"
#include "apps/remote/activity_meters.h"
#include "apps/remote/hub_names.h"
#include "apps/remote/line_printer.h"
#include "apps/remote/local_output.h"
#include "apps/remote/options.h"
#include "apps/remote/remote_text.h"
#include "remote/remote_endpoint.h"

namespace {

using namespace kotu_remote;
using kotu_hub::Said;
using KoTUCLI::HubAddress;

void Say(const std::string& line) { std::fputs(Said(line + "\n").c_str(), stderr); }

std::string Seconds(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(wait.count()) / 1000);
  return text;
}

int List(const Options& options) {
  const KoTUCLI::DiscoveryResult result = KoTUCLI::DiscoverHubs({options.wait, false, options.local});
  if (!result.error.empty()) {
    Say(result.error);
    return 1;
  }
  if (result.hubs.empty()) {
    Say("no hub answered within " + Seconds(options.wait) + " s");
    return 1;
  }
  for (const HubAddress& hub : result.hubs) std::printf("%s\n", HubListLine(hub, NameOf(hub)).c_str());
  return 0;
}

// Probes until a hub answers or Stop(), then joins the first that answered.
// Owns its thread; Stop and destruction on the main thread.
class Finder {
 public:
  Finder(KoTUCLI::RemoteEndpoint& endpoint, const Options& options, kotu_hub::View& view)
      : thread_([this, &endpoint, options, &view] { Run(endpoint, options, view); }) {}
  ~Finder() { Stop(); }
  // Waits for the probe under way (at most the --wait time) to end.
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(KoTUCLI::RemoteEndpoint& endpoint, const Options& options, kotu_hub::View& view) {
    view.SetStatus(kLookingText);
    std::string said;
    for (;;) {
      const KoTUCLI::DiscoveryResult result = KoTUCLI::DiscoverHubs({options.wait, true, options.local});
      if (!result.hubs.empty()) {
        endpoint.Connect(result.hubs.front(), true);
        return;
      }
      if (!result.error.empty() && result.error != said) Say(said = result.error);
      std::unique_lock<std::mutex> hold(mutex_);
      if (changed_.wait_for(hold, std::chrono::seconds(2), [this] { return stopping_; })) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: started once the rest is there
};

// After this many unanswered requests to join, kotu-remote asks whether the
// hub answers discovery.
constexpr int kUnansweredBeforeCheck = 3;

// Whether a hub that does not answer requests to join is there all the same
// (it answers discovery, with its server port): then it does not admit this
// address, and a line says so. Probes on a thread of its own, which asks the
// endpoint whether it still asks: Stop it before the endpoint goes. Check on
// the endpoint's connection thread (after Stop it does nothing); Stop and
// destruction on the main thread.
class AdmissionCheck {
 public:
  AdmissionCheck(const KoTUCLI::RemoteEndpoint& endpoint, const Options& options)
      : thread_([this, &endpoint, options] { Run(endpoint, options); }) {}
  ~AdmissionCheck() { Stop(); }
  // Asks about `hub`, which left `requests` requests unanswered.
  void Check(const HubAddress& hub, int requests) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      asked_ = Asked{hub, requests};
    }
    changed_.notify_all();
  }
  // Waits for a probe under way (at most the --wait time) to end.
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Asked {
    HubAddress hub;
    int requests = 0;
  };
  void Run(const KoTUCLI::RemoteEndpoint& endpoint, const Options& options) {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      changed_.wait(hold, [this] { return stopping_ || asked_.has_value(); });
      if (stopping_) return;
      const Asked asked = *asked_;
      asked_.reset();
      hold.unlock();
      const KoTUCLI::DiscoveryResult result = KoTUCLI::ProbeHub(asked.hub.host, {options.wait, false, options.local});
      bool there = false;
      for (const HubAddress& h : result.hubs) there = there || h.port == asked.hub.port;
      const KoTUCLI::RemoteState now = endpoint.State();
      const bool still_asking = now == KoTUCLI::RemoteState::Connecting || now == KoTUCLI::RemoteState::Reconnecting ||
                                now == KoTUCLI::RemoteState::NotAnswering;
      if (there && still_asking && endpoint.Hub() == asked.hub) Say(NotAdmittedText(asked.hub, asked.requests));
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;       // guarded by mutex_
  std::optional<Asked> asked_;  // guarded by mutex_
  std::thread thread_;          // last: started once the rest is there
};

int Run(const Options& options) {
  std::optional<HubAddress> named;
  if (!options.hub.empty()) {
    std::string why;
    named = LookUpHub(options.hub, &why);
    if (!named) {
      Say("cannot find the hub '" + options.hub + "': " + why);
      return 1;
    }
  }
  kotu_hub::StopSignals signals;  // before any thread starts
  std::unique_ptr<kotu_hub::View> view = kotu_hub::MakeView(false);

  std::unique_ptr<kotu_hub::MidiPorts> ports;
  if (options.midi == MidiSystem::kNone) {
    Say("no local MIDI ports (--midi none); running network-only");
  } else {
    kotu_hub::Options on;  // "KoTU Remote", connected where --midi-in and --midi-out say
    on.midi = options.midi;
    on.midi_in = options.midi_in;
    on.midi_out = options.midi_out;
    // The ports these name must be there before kotu-remote starts.
    if (!kotu_hub::MidiPorts::CheckChoices(on)) {  // said in one line
      view->Close();
      return 2;
    }
    bool unknown_port = false;
    const std::string system = kotu_hub::MidiSystemName(options.midi);
    view->SetTag("no MIDI");
    // Main thread, then the JACK watch's (the ports follow the JACK server).
    ports = kotu_hub::MidiPorts::Open(
        on, kotu_hub::ThisProgram().port_name,
        [&view, system](bool open) { view->SetTag(open ? system : system + " down"); }, &unknown_port);
  }
  if (!ports) view->SetTag("no MIDI");
  std::unique_ptr<LinePrinter> printer;
  if (options.print) printer = std::make_unique<LinePrinter>();
  LocalOutput output(ports.get());  // outlives the endpoint, whose threads play into it

  {
    ActivityMeters meters([&view](int indicator, int level) { view->SetLevel(indicator, level); });
    std::unique_ptr<AdmissionCheck> admission;  // stopped before the endpoint goes, gone after it
    KoTUCLI::RemoteEndpoint endpoint;
    // Receive thread.
    endpoint.SetMidiCallback([&](const std::uint8_t* data, std::size_t n) {
      meters.Bump(ActivityMeters::kIn);
      if (printer) printer->Add(kotu_hub::HexBytes(data, n));
      const kotu_hub::MidiStreamEnd end = output.Play(data, n);
      if (end.fault != kotu_hub::MidiStreamFault::kNone && ports) Say(NotPutOutLine("the hub", end, data, n));
    });
    admission = std::make_unique<AdmissionCheck>(endpoint, options);
    // Connection thread. The notes the hub holds down at the output port
    // end when it goes: at its goodbye, and when it stops answering.
    endpoint.SetReportCallback([&view, &output, &admission](const KoTUCLI::RemoteReport& r) {
      using KoTUCLI::RemoteState;
      switch (r.kind) {
        case KoTUCLI::RemoteReport::Kind::StateChanged:
          view->SetStatus(StatusText(r.state, r.hub));
          view->SetDetail(r.state == RemoteState::Connected && r.round_trip ? RoundTripText(*r.round_trip) : "");
          if (r.state == RemoteState::Reconnecting || r.state == RemoteState::HubLeft ||
              r.state == RemoteState::NotAnswering)
            output.ReleaseAll();
          break;
        case KoTUCLI::RemoteReport::Kind::Unanswered:
          if (r.unanswered == kUnansweredBeforeCheck) admission->Check(r.hub, r.unanswered);
          break;
        case KoTUCLI::RemoteReport::Kind::RoundTrip:
          if (r.round_trip) view->SetDetail(RoundTripText(*r.round_trip));
          break;
      }
    });
    const std::string error = endpoint.Open(options.local);
    if (!error.empty()) {
      Say(error);
      view->Close();
      return 1;
    }
    if (options.realtime) {
      const std::string refused = endpoint.RequestRealtimeScheduling(kotu_hub::kRealtimePriority);
      if (!refused.empty()) Say(refused);
    }
    // Ports' and stdin's threads. What they hold down at the hub (notes,
    // the pedal) is noted, and ended there before the goodbye.
    kotu_hub::HeldNotes played;
    const kotu_hub::RemoteId self{};
    auto send = [&endpoint](const kotu_hub::MidiMessage& m) {
      std::uint8_t bytes[3];
      const std::size_t n = kotu_hub::EncodeMessage(m, bytes);
      return n != 0 && endpoint.Send(bytes, n);
    };
    auto play = [&send, &meters, &played, &self](const kotu_hub::MidiMessage& m) {
      if (!send(m)) return;
      played.Played(self, m.status, m.data1, m.data2);
      meters.Bump(ActivityMeters::kOut);
    };
    // The first message of what is played in; system exclusive starts none.
    if (ports)
      ports->StartInput([&play](const std::uint8_t* bytes, std::size_t n) {
        play({bytes[0], n > 1 ? bytes[1] : 0, n > 2 ? bytes[2] : 0});
      });
    std::unique_ptr<kotu_hub::StdinScript> script;
    if (options.script) script = std::make_unique<kotu_hub::StdinScript>(play);

    std::unique_ptr<Finder> finder;
    if (named)
      endpoint.Connect(*named, true);
    else
      finder = std::make_unique<Finder>(endpoint, options, *view);

    signals.WaitForStop([&view] { view->Resize(); });
    signals.WatchForSecond([&view] { view->Resize(); },
                           [&view](int signal_number) {
                             view->Abandon();
                             std::_Exit(128 + signal_number);
                           });
    finder.reset();
    if (ports) ports->StopInput();
    script.reset();
    for (const kotu_hub::MidiMessage& m : played.Release(self)) send(m);  // nothing plays any more
    endpoint.Leave();                                                     // the goodbye
    admission->Stop();
    signals.EndWatch();
  }
  // The endpoint's threads, the last users of the output port, the printer
  // and the view, have been joined: what the hub still held down at the
  // output port ends now.
  output.ReleaseAll();
  printer.reset();
  ports.reset();
  view->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kotu_hub::Program program;
  program.name = "kotu-remote";
  program.port_name = "KoTU Remote";
  program.output_source = "the hub";
  program.input_sender = "kotu-remote";
  program.while_jack_away = "kotu-remote stays with its hub";
  program.until_jack_runs = "kotu-remote joins its hub meanwhile";
  kotu_hub::SetProgram(program);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // --print's lines as they come, also in a pipe
  std::setlocale(LC_CTYPE, "");

  std::string error;
  const std::optional<Options> options =
      kotu_remote::ParseOptions(argc, argv, kotu_hub::ConfigPlacesOfThisProcess(), &error);
  if (const std::optional<int> status = kotu_hub::AnswerWithoutRunning(
          options.has_value(), error, options && options->help, options && options->version, HelpText, VersionText))
    return *status;
  try {
    if (options->list_ports) return kotu_hub::MidiPorts::ListPorts(options->midi);
    return options->list ? List(*options) : Run(*options);
  } catch (const std::exception& e) {  // a thread could not be started
    std::fprintf(stderr, "kotu-remote: cannot run: %s\n", e.what());
    return 1;
  }
}
