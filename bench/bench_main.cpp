// kotu-bench: the hub's relay and host paths against a floor relay, under
// paced and flooding load, with the commentary going to a file or nowhere;
// then the hub's idle CPU, Dispose time and memory per remote.
//
// Needs root (network namespaces). Usage: kotu-bench [options]; see Usage().
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/console_target.h"
#include "bench/cpu_pins.h"
#include "bench/floor_relay.h"
#include "bench/hub_console.h"
#include "bench/hub_probes.h"
#include "bench/hub_under_test.h"
#include "bench/kernel_drops.h"
#include "bench/pacing.h"
#include "bench/probe.h"
#include "bench/receivers.h"
#include "bench/report.h"
#include "bench/testbed.h"
#include "engine/remote_registry.h"

namespace kotu::bench {
namespace {

struct Options {
  std::vector<int> receivers = {1, 8, 64};
  std::vector<double> rates = {1000, 10000, 0};  // 0: flood
  // file: a log file written line by line, as kotu-hub sets its output;
  // file-buf: the same file in blocks, the C library's default for a file;
  // quiet: discarded (/dev/null), line by line. These three are the
  // library's own printing (no sink set). Through kotu-hub's queue and
  // writer thread: hub-file (a file), hub-events (the same file, only the
  // event lines wanted, as kotu-hub's --log events), hub-pipe (a pipe that `wc -l` in
  // another process drains), hub-stalled (a pipe whose reader never reads),
  // hub-tmux (kotu-hub's terminal view in a tmux pane).
  std::vector<std::string> consoles = {"file", "file-buf", "quiet", "hub-file", "hub-pipe", "hub-stalled", "hub-tmux"};
  std::vector<std::string> paths = {"relay", "host"};
  double seconds = 1.5;
  int rounds = 2;
  double idle_seconds = 10;
  int dispose_plain = 5, dispose_decaying = 3;
  std::vector<int> memory = {1, 1000, 10000};
  int idle_receivers = 8;  // the group after whose traffic the idle hub is measured
  std::string log = "/tmp/kotu-bench-commentary.log";
  std::string csv, markdown;
  std::string sides = "both";           // "hub" or "floor" alone, for profiling one of them
  int pin_sender = -1, pin_relay = -1;  // --pin: CPUs of the sending and the relaying thread
  // The floors the hub meets: "naive" (one sendto per copy), "mmsg" (sendmmsg).
  std::vector<std::string> floors = {"naive", "mmsg"};
  // Rooms of phones: N remotes, each playing room_rate messages a second to
  // all the others (the relay path's console modes apply).
  std::vector<int> rooms;
  double room_rate = 20;
  bool busy = false;      // a busy loop on every CPU while measuring
  bool rps = false;       // each remote's link received on any CPU (RPS), not on the sender's
  bool realtime = false;  // the hub asks for SCHED_FIFO for its MIDI thread, as kotu-hub does
  std::string command;
};

void Usage() {
  std::fprintf(stderr,
               "usage: kotu-bench [--receivers 1,8,64] [--rates 1000,10000,flood]\n"
               "                  [--console file,file-buf,quiet,hub-file,hub-events,hub-pipe,hub-stalled,hub-tmux]\n"
               "                  [--paths relay,host] [--seconds S] [--rounds N] [--idle S]\n"
               "                  [--dispose PLAIN,DECAYING] [--memory 1,1000,10000] [--log FILE]\n"
               "                  [--csv FILE] [--markdown FILE] [--side hub|floor] [--pin SENDER,RELAY]\n"
               "                  [--floors naive,mmsg] [--room 16,64,128,200] [--room-rate 20] [--busy]\n"
               "                  [--rps] [--realtime] [--smoke]\n"
               "An empty list (\"\") skips that part. Needs root: it makes network namespaces.\n"
               "--room N,...: rooms of N remotes, each playing --room-rate messages a second to all\n"
               "the others (default: none). --busy: a busy loop on every CPU while measuring (a\n"
               "loaded machine). --rps: the remotes' links spread their receiving over every CPU,\n"
               "as remotes on machines of their own would not load the hub's. --realtime: the\n"
               "hub asks for real-time scheduling (SCHED_FIFO, priority 5) as kotu-hub does; the\n"
               "floors run as they are.\n");
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) o.command += ' ';
    o.command += argv[i];
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--receivers") {
      o.receivers.clear();
      for (auto& v : Split(value())) o.receivers.push_back(std::stoi(v));
    } else if (a == "--rates") {
      o.rates.clear();
      for (auto& v : Split(value())) o.rates.push_back(v == "flood" ? 0.0 : std::stod(v));
    } else if (a == "--console") {
      o.consoles = Split(value());
    } else if (a == "--paths") {
      o.paths = Split(value());
    } else if (a == "--seconds") {
      o.seconds = std::stod(value());
    } else if (a == "--rounds") {
      o.rounds = std::stoi(value());
    } else if (a == "--idle") {
      o.idle_seconds = std::stod(value());
    } else if (a == "--dispose") {
      auto v = Split(value());
      o.dispose_plain = v.size() > 0 ? std::stoi(v[0]) : 0;
      o.dispose_decaying = v.size() > 1 ? std::stoi(v[1]) : 0;
    } else if (a == "--memory") {
      o.memory.clear();
      for (auto& v : Split(value())) o.memory.push_back(std::stoi(v));
    } else if (a == "--log") {
      o.log = value();
    } else if (a == "--csv") {
      o.csv = value();
    } else if (a == "--markdown") {
      o.markdown = value();
    } else if (a == "--side") {
      o.sides = value();
    } else if (a == "--pin") {
      auto v = Split(value());
      if (v.size() != 2) {
        Usage();
        std::exit(2);
      }
      o.pin_sender = std::stoi(v[0]);
      o.pin_relay = std::stoi(v[1]);
    } else if (a == "--floors") {
      o.floors = Split(value());
    } else if (a == "--room") {
      o.rooms.clear();
      for (auto& v : Split(value())) o.rooms.push_back(std::stoi(v));
    } else if (a == "--room-rate") {
      o.room_rate = std::stod(value());
    } else if (a == "--busy") {
      o.busy = true;
    } else if (a == "--rps") {
      o.rps = true;
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      std::exit(0);
    } else if (a == "--smoke") {
      o.receivers = {1, 3};
      o.rates = {1000, 0};
      o.seconds = 0.3;
      o.rounds = 1;
      o.idle_seconds = 1;
      o.idle_receivers = 3;
      o.dispose_plain = 1;
      o.dispose_decaying = 1;
      o.memory = {1, 20};
      o.rooms = {4};
    } else {
      Usage();
      std::exit(2);
    }
  }
  return o;
}

const sockaddr_in6 kHub = MakeAddress("2001:db8::1", 1802);
constexpr std::uint16_t kFloorPort = 2802;
const sockaddr_in6 kFloor = MakeAddress("2001:db8::1", kFloorPort);
constexpr std::uint16_t kBatchedFloorPort = 2803;
const sockaddr_in6 kBatchedFloor = MakeAddress("2001:db8::1", kBatchedFloorPort);

// With --busy the sending thread runs SCHED_FIFO at kRemotePriority while it
// sends, as the receivers do, and goes back to normal scheduling between
// runs, so that the hub, the floors and the busy loops it starts meet the
// machine as they find it.
constexpr int kRemotePriority = 10;
bool sender_realtime = false;
void SenderScheduling(bool sending) {
  if (!sender_realtime) return;
  sched_param param{};
  param.sched_priority = sending ? kRemotePriority : 0;
  pthread_setschedparam(pthread_self(), sending ? SCHED_FIFO : SCHED_OTHER, &param);
}

// The send times of the host path's messages, by slot.
std::unique_ptr<std::atomic<std::uint64_t>[]> host_ring(new std::atomic<std::uint64_t>[ kHostRingSize ]);
std::uint32_t next_run = 1;

std::vector<int> FdsOf(const Receivers& rx) {
  std::vector<int> fds;
  for (std::size_t i = 0; i < rx.size(); ++i) fds.push_back(rx.fd(i));
  return fds;
}

// Costs counted around one run, and what the kernel dropped meanwhile.
struct Meter {
  explicit Meter(const Receivers& rx) : fds(FdsOf(rx)), drops0(ReadKernelDrops(fds)) {}
  std::vector<int> fds;
  KernelDrops drops0;
  std::uint64_t writes0 = ConsoleTarget::WriteCalls();
  std::uint64_t allocations0 = Allocations();
  void Stop(Figures& f) {
    f.allocations = Allocations() - allocations0;
    f.writes = ConsoleTarget::WriteCalls() - writes0;
    f.drops = ReadKernelDrops(fds).Since(drops0);
  }
};

// One run of the relay path: the sender's probes to `to`, K receivers.
Figures RunRelay(Receivers& rx, std::size_t k, int sender, const sockaddr_in6& to, double rate, double seconds) {
  const std::uint32_t run = next_run++;
  rx.BeginRun(Receivers::Kind::kProbe, run);
  constexpr unsigned kBurst = 32;
  std::uint8_t burst[kBurst][kProbeSize];
  mmsghdr msgs[kBurst] = {};
  iovec iov[kBurst];
  for (unsigned i = 0; i < kBurst; ++i) {
    iov[i] = {burst[i], kProbeSize};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in6*>(&to);
    msgs[i].msg_hdr.msg_namelen = sizeof to;
  }
  Figures f;
  Meter meter(rx);
  PinToSender();
  SenderScheduling(true);
  const Paced paced = PaceLoop(rate, seconds, [&](std::uint64_t seq) -> std::uint64_t {
    if (rate > 0) {
      EncodeProbe(burst[0], run, seq, NowNs());
      sendto(sender, burst[0], kProbeSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      return 1;
    }
    for (unsigned i = 0; i < kBurst; ++i) EncodeProbe(burst[i], run, seq + i, NowNs());
    const int sent = sendmmsg(sender, msgs, kBurst, 0);
    return sent > 0 ? static_cast<std::uint64_t>(sent) : 0;
  });
  SenderScheduling(false);
  PinToOthers();
  rx.AwaitDrain(k, paced.sent, std::chrono::milliseconds(250), std::chrono::seconds(5));
  meter.Stop(f);
  Delivery d = rx.Collect(k);
  f.sent = paced.sent;
  f.seconds = paced.seconds;
  f.slowest = d.slowest;
  f.latency = d.latency;
  return f;
}

// One run of a room: phone 0 is `first` (its copies are not counted), phones
// 1 .. N-1 are the receivers' sockets 0 .. N-2; they take turns, so that each
// plays `rate` probes a second, all sent to `to`. Sent and received count
// copies: every probe is due at each counted phone but its own player.
Figures RunRoom(Receivers& rx, int first, std::size_t n, const sockaddr_in6& to, double rate, double seconds) {
  const std::uint32_t run = next_run++;
  rx.BeginRun(Receivers::Kind::kProbe, run);
  std::vector<int> phones = {first};
  for (std::size_t i = 0; i + 1 < n; ++i) phones.push_back(rx.fd(i));
  std::vector<std::uint64_t> played(n, 0);
  std::uint8_t probe[kProbeSize];
  Figures f;
  Meter meter(rx);
  PinToSender();
  SenderScheduling(true);
  const std::uint64_t start = MonotonicNs();
  const Paced paced = PaceLoop(rate * static_cast<double>(n), seconds, [&](std::uint64_t seq) -> std::uint64_t {
    const std::size_t phone = seq % n;
    EncodeProbe(probe, run, seq, NowNs());
    sendto(phones[phone], probe, kProbeSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++played[phone];
    return 1;
  });
  SenderScheduling(false);
  PinToOthers();
  std::uint64_t due = 0;
  for (std::size_t i = 1; i < n; ++i) due += paced.sent - played[i];
  constexpr auto kQuiet = std::chrono::milliseconds(500);
  rx.AwaitDrain(n - 1, paced.sent, kQuiet, std::chrono::seconds(10), played.data() + 1);
  const std::uint64_t end = MonotonicNs();
  meter.Stop(f);
  Delivery d = rx.Collect(n - 1);
  f.sent = due;
  // Delivered per second over the time it took: from the first send until
  // the last copy came (the drain waited `kQuiet` past it when some never did).
  f.seconds = static_cast<double>(end - start) / 1e9 - (d.total < due ? 0.5 : 0.0);
  f.slowest = d.total;
  f.latency = d.latency;
  return f;
}

// A busy loop on every CPU the process may use, as a renderer would keep
// them; from construction to destruction.
class BusyCpus {
 public:
  BusyCpus() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "bench-busy");
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);  // whoever started it
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
  }
  ~BusyCpus() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One run of the host path: `emit` sends one 3-byte message to every remote.
template <class Emit>
Figures RunHost(Receivers& rx, std::size_t k, double rate, double seconds, Emit&& emit) {
  const std::uint32_t run = next_run++;
  for (std::uint32_t i = 0; i < kHostRingSize; ++i) host_ring[i].store(0, std::memory_order_relaxed);
  rx.BeginRun(Receivers::Kind::kHost, run, host_ring.get());
  Figures f;
  Meter meter(rx);
  PinToSender();
  SenderScheduling(true);
  const Paced paced = PaceLoop(rate, seconds, [&](std::uint64_t seq) -> std::uint64_t {
    const auto slot = static_cast<std::uint32_t>(seq & (kHostRingSize - 1));
    host_ring[slot].store(NowNs(), std::memory_order_relaxed);
    emit(EncodeHostMessage(slot));
    return 1;
  });
  SenderScheduling(false);
  PinToOthers();
  rx.AwaitDrain(k, paced.sent, std::chrono::milliseconds(250), std::chrono::seconds(5));
  meter.Stop(f);
  Delivery d = rx.Collect(k);
  f.sent = paced.sent;
  f.seconds = paced.seconds;
  f.slowest = d.slowest;
  f.unmatched = d.unmatched;
  f.latency = d.latency;
  return f;
}

std::vector<sockaddr_in6> FloorRemotes(const Testbed& bed, std::size_t k) {
  std::vector<sockaddr_in6> all = {MakeAddress(bed.sender().v6, 1802)};
  for (std::size_t i = 0; i < k; ++i) all.push_back(MakeAddress(bed.receiver(i).v6, 1802));
  // The hub's order: by RemoteKey.
  std::sort(all.begin(), all.end(), [](const sockaddr_in6& a, const sockaddr_in6& b) {
    return kotu_native::RemoteKey::FromAddress(a.sin6_addr.s6_addr) <
           kotu_native::RemoteKey::FromAddress(b.sin6_addr.s6_addr);
  });
  return all;
}

void Progress(const char* format, const std::string& what) {
  std::fprintf(stderr, format, what.c_str());
  std::fflush(stderr);
}

int Main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  pthread_setname_np(pthread_self(), "bench-sender");
  if (o.pin_sender >= 0 && !SetPins(o.pin_sender, o.pin_relay)) {
    std::fprintf(
        stderr,
        "kotu-bench: cannot pin to CPUs %d and %d: both must be allowed (taskset), differ, and leave one more\n",
        o.pin_sender, o.pin_relay);
    return 2;
  }
  ConsoleTarget::Init();
  const std::string why = kotu::testing::NetLab::Unavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "kotu-bench: %s\n", why.c_str());
    return 1;
  }
  const int max_k = std::max(o.receivers.empty() ? 0 : *std::max_element(o.receivers.begin(), o.receivers.end()),
                             o.dispose_plain + o.dispose_decaying > 0 ? 1 : 0);
  const int max_room = o.rooms.empty() ? 0 : *std::max_element(o.rooms.begin(), o.rooms.end());
  const int hosts = std::max(max_k, max_room - 1);
  Progress("%s", "kotu-bench: making " + std::to_string(hosts + 1) + " hosts...\n");
  Testbed bed(hosts);
  if (o.rps) bed.SpreadReceiving();

  const int sender = OpenSocketIn(bed.sender(), 1802, {});
  std::vector<int> fds;
  SocketOptions receive;
  receive.receive_buffer = 8 << 20;
  receive.timestamps = true;
  for (std::size_t i = 0; i < bed.receivers(); ++i) fds.push_back(OpenSocketIn(bed.receiver(i), 1802, receive));
  Receivers rx(fds, std::min(hosts, 4));
  JoinSet remotes{sender, fds, [&rx](std::size_t i) { return rx.ControlPackets(i); }};
  ConsoleTarget::Discard();

  std::vector<Scenario> scenarios;
  ProbeResults probes;
  const bool naive = std::find(o.floors.begin(), o.floors.end(), "naive") != o.floors.end();
  const bool mmsg = std::find(o.floors.begin(), o.floors.end(), "mmsg") != o.floors.end();
  std::unique_ptr<BusyCpus> busy;
  if (o.busy) {
    // The sender and the receivers stand for remotes, machines of their own
    // that the load does not reach: they run above it, so that what the
    // figures show is what the load does to the relay.
    if (!rx.RunRealtime(kRemotePriority)) {
      std::fprintf(stderr, "kotu-bench: --busy needs real-time scheduling for its remotes (root)\n");
      return 1;
    }
    sender_realtime = true;  // while it sends (RunRelay, RunHost, RunRoom)
    busy = std::make_unique<BusyCpus>();
  }
  // Relay and host runs for each K, then the rooms (path "room", K = N - 1
  // receivers beside the sender).
  std::vector<std::pair<int, std::vector<std::string>>> groups;
  for (int k : o.receivers) groups.push_back({k, o.paths});
  for (int n : o.rooms) groups.push_back({n - 1, {"room"}});
  for (const auto& [k, paths] : groups) {
    const auto ku = static_cast<std::size_t>(k);
    HubUnderTest hub;
    if (o.realtime && !hub.component().RequestRealtimeScheduling(5)) return 1;  // the line says why
    JoinAll(remotes, ku);
    FloorRelay floor(kFloorPort, FloorRemotes(bed, ku));
    FloorRelay batched(kBatchedFloorPort, FloorRemotes(bed, ku), FloorRelay::Sends::kBatched);
    const bool room = paths.front() == "room";
    for (const auto& path : paths) {
      for (double rate : room ? std::vector<double>{o.room_rate} : o.rates) {
        for (const auto& console : room ? std::vector<std::string>{o.consoles.front()} : o.consoles) {
          if (console == "hub-tmux" && !HubConsole::TmuxAvailable()) {
            Progress("%s", "kotu-bench: no tmux here, hub-tmux left out\n");
            continue;
          }
          Scenario s;
          s.path = path;
          s.receivers = room ? k + 1 : k;
          s.rate = rate;
          s.console = console;
          s.busy = o.busy;
          s.realtime = o.realtime;
          Progress("kotu-bench: %s\n", path + (room ? " N=" + std::to_string(k + 1) : " K=" + std::to_string(k)) + " " +
                                           (rate > 0 ? std::to_string(static_cast<int>(rate)) + "/s" : "flood") + " " +
                                           console);
          for (int round = 0; round < o.rounds; ++round) {
            // Hub, naive floor and batched floor take turns, each round
            // starting one further along.
            for (int turn = 0; turn < 3; ++turn) {
              const int side = (turn + round) % 3;  // 0 hub, 1 naive floor, 2 batched floor
              const bool hub_turn = side == 0;
              if ((side == 1 && !naive) || (side == 2 && !mmsg)) continue;
              if (o.sides != "both" && hub_turn != (o.sides == "hub")) continue;
              const sockaddr_in6& to = hub_turn ? kHub : side == 1 ? kFloor : kBatchedFloor;
              FloorRelay& floor_side = side == 2 ? batched : floor;
              std::unique_ptr<HubConsole> hub_console;
              if (hub_turn) {
                if (console.rfind("hub-", 0) == 0)
                  hub_console = std::make_unique<HubConsole>(console, o.log, hub.component());
                else if (console == "file" || console == "file-buf")
                  ConsoleTarget::ToFile(o.log, console == "file");
                else
                  ConsoleTarget::Discard();
              }
              Figures f;
              if (path == "room") {
                f = RunRoom(rx, sender, ku + 1, to, rate, o.seconds);
              } else if (path == "relay") {
                f = RunRelay(rx, ku, sender, to, rate, o.seconds);
              } else if (hub_turn) {
                f = RunHost(rx, ku, rate, o.seconds,
                            [&](const HostMessage& m) { hub.component().ProcessMidiMsg(m.status, m.data1, m.data2); });
              } else {
                f = RunHost(rx, ku, rate, o.seconds, [&](const HostMessage& m) {
                  const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(m.status),
                                                 static_cast<std::uint8_t>(m.data1),
                                                 static_cast<std::uint8_t>(m.data2)};
                  floor_side.SendToAll(bytes, 3);
                });
              }
              if (hub_turn && hub_console) {
                f.lines = hub_console->Finish();
                f.dropped = hub_console->Dropped();
                s.hub.Add(f);
              } else if (hub_turn) {
                std::fflush(stdout);
                if (console != "quiet") f.lines = CountLines(o.log);
                ConsoleTarget::Discard();
                s.hub.Add(f);
              } else {
                (side == 1 ? s.floor : s.batched).Add(f);
              }
            }
          }
          scenarios.push_back(std::move(s));
        }
      }
    }
    if (k == o.idle_receivers && o.idle_seconds > 0) {
      Progress("%s", "kotu-bench: idle hub\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // the last decays end
      probes.idle_remotes = k + 1;
      MeasureIdle(o.idle_seconds, probes);
    }
  }

  if (o.dispose_plain + o.dispose_decaying > 0) {
    Progress("%s", "kotu-bench: Dispose\n");
    JoinSet some = remotes;
    some.receiver_fds.resize(std::min<std::size_t>(8, some.receiver_fds.size()));
    MeasureDispose(some, o.dispose_plain, o.dispose_decaying, probes);
  }
  if (!o.memory.empty()) {
    Progress("%s", "kotu-bench: memory per remote\n");
    MeasureMemory(bed, o.memory, probes);
  }

  RunSettings settings{o.seconds, o.rounds, DescribeMachine(), o.command};
  PrintReport(ConsoleTarget::Report(), settings, scenarios, probes);
  if (!o.csv.empty()) WriteCsv(o.csv, scenarios);
  if (!o.markdown.empty()) WriteMarkdown(o.markdown, settings, scenarios, probes);
  close(sender);
  return 0;
}

}  // namespace
}  // namespace kotu::bench

int main(int argc, char** argv) {
  try {
    return kotu::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kotu-bench: %s\n", e.what());
    return 1;
  }
}
