// The hub under load: remotes sending at full speed while others join and
// leave in a loop, strangers spraying junk, four host threads playing, slow
// host callbacks, and the component disposed of in the middle of it all. And
// at a moderate rate, proof that nothing is lost on the way through.
//
// A watchdog ends a run that hangs with a message naming the phase it hung
// in. The sanitizer builds run these tests too; their reports fail the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tests/support/hub_test.h"
#include "tests/support/names.h"

namespace kotu::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ends the process with a clear message when the test has not finished
// within its limit. It writes to the standard error the test started with,
// which the captured console does not swallow.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : stderr_(dup(STDERR_FILENO)), limit_(limit) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> hold(mutex_);
      if (done_cv_.wait_for(hold, limit_, [this] { return done_; })) return;
      dprintf(stderr_, "\nWATCHDOG: the test did not finish within %lld s; it hangs in phase \"%s\".\n",
              static_cast<long long>(limit_.count()), phase_.load());
      _exit(3);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
    close(stderr_);
  }
  void Phase(const char* name) { phase_.store(name); }
  // Writes to the test's own standard error (for the figures of a run).
  template <class... Args>
  void Say(const char* format, Args... args) {
    dprintf(stderr_, format, args...);
  }

 private:
  int stderr_;
  std::chrono::seconds limit_;
  std::atomic<const char*> phase_{"set-up"};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

// A data packet that says who sent it and its place in the sender's stream:
// a Note on, the sender's number, a 4-byte sequence number.
Bytes Numbered(std::uint8_t sender, std::uint32_t seq) {
  return {0x90,
          static_cast<std::uint8_t>(seq & 0x7F),
          0x64,
          sender,
          static_cast<std::uint8_t>(seq >> 24),
          static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq)};
}
bool ReadNumbered(const Bytes& d, std::uint8_t& sender, std::uint32_t& seq) {
  if (d.size() != 8 || d[0] != 0x90 || d[2] != 0x64) return false;
  sender = d[3];
  seq = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  return (seq & 0x7F) == d[1];
}

// What one remote's receiving socket saw. Read by other threads only once
// its listener has been joined, except for the running count of relays.
struct Heard {
  std::map<std::uint8_t, std::uint32_t> last;  // per sender: the last sequence number
  std::map<std::uint8_t, std::uint64_t> count;
  std::atomic<std::uint64_t> relays{0};
  std::uint64_t host = 0, accepted = 0, other = 0;
  std::atomic<std::uint64_t> goodbyes{0};  // read by the test while the listener runs
  std::vector<std::string> faults;
};

// Receives on `socket` until `stop`, checking every relayed packet: intact,
// and per sender in increasing order with no duplicate. Reads straight from
// the descriptor into one buffer, so that the listener keeps up with the hub
// also under the sanitizers.
void Listen(const Udp& socket, const std::atomic<bool>& stop, Heard& heard) {
  static thread_local std::uint8_t buffer[70000];
  while (!stop.load()) {
    pollfd p{socket.fd(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) continue;
    const Bytes d(buffer, buffer + n);
    std::uint8_t sender;
    std::uint32_t seq;
    if (ReadNumbered(d, sender, seq)) {
      auto last = heard.last.find(sender);
      if (last != heard.last.end() && seq <= last->second)
        heard.faults.push_back("from " + std::to_string(sender) + ": " + std::to_string(seq) + " after " +
                               std::to_string(last->second));
      heard.last[sender] = seq;
      ++heard.count[sender];
      ++heard.relays;
    } else if (d.size() == 3 && (d[0] >> 4 == 0x8 || d[0] >> 4 == 0x9 || d[0] >> 4 == 0xB)) {
      ++heard.host;
    } else if (d == Control("DISCONNECT/KoTU")) {
      ++heard.goodbyes;
    } else if (d == Control("CONNECTED/HELOHOY")) {
      ++heard.accepted;
    } else {
      ++heard.other;
    }
  }
}

// How a host keeps its own threads out of the component while it disposes
// of it: each call passes the gate, and Close() waits until no call is
// inside and lets none in afterwards.
class HostGate {
 public:
  bool Enter() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (--inside_ == 0) empty_.notify_all();
  }
  void Close() {
    std::unique_lock<std::mutex> hold(mutex_);
    closed_ = true;
    empty_.wait(hold, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable empty_;
  bool closed_ = false;  // guarded by mutex_
  int inside_ = 0;       // guarded by mutex_
};

class StressTest : public HubTest {
 protected:
  StressTest() : watchdog(std::chrono::seconds(240)) {}

  // Host and remote names from files only, so that the status line's
  // lookups never wait for a resolver that is not there.
  void NamesFromFilesOnly() {
    static bool done = false;  // once per process: the mounts stay
    if (std::exchange(done, true)) return;
    ASSERT_NO_FATAL_FAILURE(NamesFromFiles("127.0.0.1 localhost\n2001:db8::16 sender-16\n"));
  }

  Watchdog watchdog;
};

TEST_F(StressTest, FullSpeedChurnJunkAndHostTrafficThenDisposeInTheMiddle) {
  ASSERT_NO_FATAL_FAILURE(NamesFromFilesOnly());
  std::atomic<std::uint64_t> delivered{0}, echoed{0}, status_lines{0}, levels{0};
  std::atomic<int> bad_levels{0};
  component = std::make_unique<KoTUCLI::KoTU>();
  component->SendMidiMessageCallback = [&](int status, int data1, int) {
    // Every 64th message is played back from inside the callback, as a host
    // that echoes may do; this may overlap the disposal.
    if (++delivered % 64 == 0 && status >> 4 == 0x9) {
      component->ProcessMidiMsg(0x80 | (status & 0x0F), data1, 0);
      ++echoed;
    }
  };
  component->SetStatusMessageCallback = [&](const std::string& text) {
    // Slow work on the server thread: the hub receives nothing meanwhile.
    std::string copy = text;
    std::reverse(copy.begin(), copy.end());
    std::this_thread::sleep_for(5ms);
    ++status_lines;
  };
  component->SetIndicatorLevelCallback = [&](int which, int level) {
    if ((which != 0 && which != 1) || level < 0 || level > 24) ++bad_levels;
    std::this_thread::sleep_for(2ms);  // slow work on a decay thread
    ++levels;
  };
  StartComponent();

  constexpr int kSenders = 3, kChurners = 2, kStrangers = 2, kHostThreads = 4;
  std::vector<Remote> senders, churners, strangers;
  for (int i = 0; i < kSenders; ++i) senders.push_back(MakeRemote());
  for (int i = 0; i < kChurners; ++i) churners.push_back(MakeRemote());
  for (int i = 0; i < kStrangers; ++i) strangers.push_back(MakeRemote());
  for (auto& r : senders) ASSERT_NO_FATAL_FAILURE(Connect(r));

  std::atomic<bool> stop_remotes{false}, stop_listening{false};
  std::vector<Heard> heard(kSenders + kChurners);
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> sent{0}, junk{0}, churn_rounds{0}, host_calls{0};

  for (int i = 0; i < kSenders + kChurners; ++i) {
    threads.emplace_back(
        [&, i] { Listen(i < kSenders ? senders[i].rx : churners[i - kSenders].rx, stop_listening, heard[i]); });
  }
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      for (std::uint32_t seq = 0; !stop_remotes.load(); ++seq) {
        senders[i].Send(Numbered(static_cast<std::uint8_t>(i), seq));
        ++sent;
      }
    });
  }
  for (int i = 0; i < kChurners; ++i) {
    threads.emplace_back([&, i] {
      // Join, play a little, leave; the hub's answer may be lost under load,
      // so nothing here waits for it.
      const std::uint8_t id = static_cast<std::uint8_t>(kSenders + i);
      for (std::uint32_t seq = 0; !stop_remotes.load();) {
        churners[i].Send(Control("CONNECT/KoTU"));
        for (int k = 0; k < 10; ++k) churners[i].Send(Numbered(id, seq++));
        churners[i].Send(Control("DISCONNECT/KoTU"));
        ++churn_rounds;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (int i = 0; i < kStrangers; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(1000 + i);
      const std::size_t lengths[] = {0, 1, 2, 3, 9, 10, 13, 16, 17, 18, 1500, 1501};
      while (!stop_remotes.load()) {
        const std::size_t n = random() % 2 ? lengths[random() % std::size(lengths)] : random() % 1600;
        Bytes d(n);
        for (auto& byte : d) byte = static_cast<std::uint8_t>(random());
        if (n > 0 && random() % 4 == 0) d[0] = 0;  // a control packet
        if (d == Control("CONNECT/KoTU")) continue;
        if (random() % 8 == 0) {
          strangers[i].tx.SendTo(NetLab::kHubV6, 1812, random() % 2 ? ToBytes("PING/KoTU") : d);
        } else {
          strangers[i].Send(d, random() % 2 ? NetLab::kHubV6 : NetLab::kHubV4);
        }
        ++junk;
      }
    });
  }
  // The host's own threads, which the host keeps out while it disposes: the
  // gate is the host's, not the library's.
  HostGate host_gate;
  for (int i = 0; i < kHostThreads; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(2000 + i);
      const int statuses[] = {0x80, 0x90, 0xB0, 0xC0, 0xE0, 0xF8, 0x1B0, -1};
      while (host_gate.Enter()) {
        const int status = statuses[random() % std::size(statuses)] | (random() % 16);
        component->ProcessMidiMsg(status, static_cast<int>(random() % 300), static_cast<int>(random() % 300));
        host_gate.Leave();
        ++host_calls;
      }
    });
  }

  watchdog.Phase("full-speed traffic");
  std::this_thread::sleep_for(3s);

  watchdog.Phase("disposing");
  host_gate.Close();
  const auto start = Clock::now();
  component->Dispose();
  const auto took = Clock::now() - start;
  // The remotes go on for a moment, into a hub that is gone.
  watchdog.Phase("after disposal");
  component->ProcessMidiMsg(0x90, 60, 100);  // disposed: does nothing
  std::this_thread::sleep_for(200ms);
  stop_remotes = true;
  // The goodbyes were all sent before Dispose returned, in one burst: the
  // listeners stop once every sender (registered throughout) has heard its
  // own, or after 10 s (the checks below then say which did not).
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    bool all = true;
    for (int i = 0; i < kSenders; ++i) all = all && heard[i].goodbyes.load() != 0;
    if (all) break;
    std::this_thread::sleep_for(1ms);
  }
  stop_listening = true;
  for (auto& t : threads) t.join();

  watchdog.Phase("checks");
  // Destruction waits for the server thread (at most one slow status
  // callback), then for the decays: 1.2 s of reports, each slowed by its
  // callback, and 0.1 s more; the rest is slack for a loaded machine.
  EXPECT_LT(took, 1300ms + 25 * 2ms + 5ms + 2500ms)
      << "Dispose took " << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(bad_levels, 0);
  EXPECT_GT(delivered, 0u);
  EXPECT_GT(status_lines, 0u);
  EXPECT_GT(levels, 0u);
  std::uint64_t relays = 0;
  for (int i = 0; i < kSenders + kChurners; ++i) {
    SCOPED_TRACE("remote " + std::to_string(i));
    EXPECT_EQ(heard[i].faults, std::vector<std::string>{}) << "relays out of order or duplicated";
    EXPECT_EQ(heard[i].other, 0u) << "nothing but relays, host MIDI and control packets";
    relays += heard[i].relays;
    if (i < kSenders) {
      // Registered throughout: one goodbye, sent by the disposal.
      EXPECT_EQ(heard[i].goodbyes.load(), 1u);
    } else {
      // Registered or not at that moment, as the churn had it.
      EXPECT_LE(heard[i].goodbyes.load(), 1u);
    }
    if (i < kSenders) {
      EXPECT_EQ(heard[i].count.count(static_cast<std::uint8_t>(i)), 0u) << "a sender never hears itself";
      EXPECT_GT(heard[i].relays.load(), 0u);
    }
  }
  const auto out = console->Out();
  EXPECT_TRUE(out.ends_with("Exiting server thread.\nExiting master.") ||
              out.ends_with("Exiting auto-discover thread.\nExiting master."))
      << "the master line comes last";
  EXPECT_NE(out.find("Exiting auto-discover thread.\n"), std::string::npos);
  EXPECT_NE(out.find("Exiting server thread.\n"), std::string::npos);

  watchdog.Say(
      "stress: %llu datagrams from senders, %llu from churners (%llu rounds), %llu junk datagrams, %llu host "
      "calls; %llu relays heard, %llu delivered to the host (%llu echoed); Dispose took %.3f s\n",
      static_cast<unsigned long long>(sent.load()), static_cast<unsigned long long>(churn_rounds.load() * 12),
      static_cast<unsigned long long>(churn_rounds.load()), static_cast<unsigned long long>(junk.load()),
      static_cast<unsigned long long>(host_calls.load()), static_cast<unsigned long long>(relays),
      static_cast<unsigned long long>(delivered.load()), static_cast<unsigned long long>(echoed.load()),
      std::chrono::duration<double>(took).count());
}

TEST_F(StressTest, AtAModerateRateEveryDatagramReachesEveryOtherRemote) {
  ASSERT_NO_FATAL_FAILURE(NamesFromFilesOnly());
  std::atomic<std::uint64_t> delivered{0};
  component = std::make_unique<KoTUCLI::KoTU>();
  component->SendMidiMessageCallback = [&](int, int, int) { ++delivered; };
  StartComponent();
  Remote a = MakeRemote(), b = MakeRemote(), c = MakeRemote();
  for (Remote* r : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(Connect(*r));

  constexpr std::uint32_t kCount = 10000;  // two seconds at 5,000 a second
  std::atomic<bool> stop{false};
  Heard at_b, at_c;
  std::thread listen_b([&] { Listen(b.rx, stop, at_b); });
  std::thread listen_c([&] { Listen(c.rx, stop, at_c); });

  watchdog.Phase("sending at 5,000 datagrams a second");
  const auto start = Clock::now();
  for (std::uint32_t seq = 0; seq < kCount; ++seq) {
    std::this_thread::sleep_until(start + seq * 200us);
    a.Send(Numbered(0, seq));
  }
  const auto sending = Clock::now() - start;

  watchdog.Phase("waiting for the last relays");
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && (delivered.load() < kCount || at_b.relays + at_c.relays < 2 * kCount))
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  stop = true;
  listen_b.join();
  listen_c.join();

  EXPECT_EQ(delivered.load(), kCount) << "every datagram reached the host";
  for (Heard* h : {&at_b, &at_c}) {
    EXPECT_EQ(h->faults, std::vector<std::string>{});
    EXPECT_EQ(h->count[0], kCount) << "every datagram, each once";
    EXPECT_EQ(h->last[0], kCount - 1);
    EXPECT_EQ(h->other, 0u);
  }
  EXPECT_EQ(console->CountLine("Received 8 bytes."), static_cast<int>(kCount));
  EXPECT_TRUE(a.rx.Drain().empty()) << "nothing back to the sender";
  watchdog.Say("moderate: %u datagrams sent in %.3f s, %llu and %llu relayed, %llu delivered\n", kCount,
               std::chrono::duration<double>(sending).count(), static_cast<unsigned long long>(at_b.relays.load()),
               static_cast<unsigned long long>(at_c.relays.load()), static_cast<unsigned long long>(delivered.load()));
}

}  // namespace
}  // namespace kotu::testing
