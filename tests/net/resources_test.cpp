// What the hub costs: an idle hub (no CPU, no wake-up, no thread beyond its
// two workers), and what each registered remote adds, measured with 1,000
// remotes registered through the real handshake and 10,000 registered
// directly. The figures are written to the test's standard error and as test
// properties; docs/resources.md discusses them. The registry has no limit,
// so the bounds here only catch a cost that is out of all proportion.
//
// The many remotes live on one test host: the hub routes 2001:db8:1::/64 to
// it, the host takes the whole prefix as local and may send from any address
// in it, so that one socket there sends for and receives for all of them.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/engine_probe.h"
#include "tests/support/hub_test.h"
#include "tests/support/names.h"

namespace kotu::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kotu_native::EngineProbe;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // allocation and timing figures are the sanitizer's
#else
constexpr bool kSanitized = false;
#endif

std::set<pid_t> Tasks() {
  std::set<pid_t> tasks;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') tasks.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  return tasks;
}

// CPU time and context switches of some of this process's threads.
struct ThreadCost {
  std::int64_t cpu_ns = 0;
  std::int64_t switches = 0;
};
ThreadCost CostOf(const std::set<pid_t>& tids) {
  ThreadCost cost;
  for (pid_t tid : tids) {
    // The CPU clock of a thread of this process, as pthread_getcpuclockid
    // makes it from the thread id.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0) cost.cpu_ns += std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        cost.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
    }
  }
  return cost;
}

std::set<pid_t> Minus(const std::set<pid_t>& a, const std::set<pid_t>& b) {
  std::set<pid_t> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

class ResourcesTest : public HubTest {
 protected:
  // Host names from files only: the status line's lookups answer at once.
  void NamesFromFilesOnly() {
    static bool done = false;  // once per process: the mounts stay
    if (std::exchange(done, true)) return;
    ASSERT_NO_FATAL_FAILURE(NamesFromFiles("127.0.0.1 localhost\n"));
  }

  // A test host that holds 2001:db8:1::/64, with one socket there at port
  // 1802 (where the hub sends) that may send from any address of the prefix.
  void MakeCrowdHost() {
    crowd = &lab->AddHost();
    lab->Run("ip -6 route add 2001:db8:1::/64 via " + crowd->link_local + " dev br0");
    lab->RunIn(*crowd, "ip -6 route add local 2001:db8:1::/64 dev lo && sysctl -qw net.ipv6.ip_nonlocal_bind=1");
    crowd_socket = lab->Socket(*crowd, 1802);
    const int big = 64 << 20;
    ASSERT_EQ(setsockopt(crowd_socket.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
  }
  static std::string CrowdAddress(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:1::%x:%x", (i >> 16) + 1, i & 0xFFFF);
    return text;
  }
  // Sends `data` to the hub's server port from `source`, one of the crowd's.
  void SendFrom(const std::string& source, const Bytes& data) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(1802);
    inet_pton(AF_INET6, NetLab::kHubV6, &to.sin6_addr);
    in6_pktinfo info{};
    inet_pton(AF_INET6, source.c_str(), &info.ipi6_addr);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof info)] = {};
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    ASSERT_EQ(sendmsg(crowd_socket.fd(), &msg, 0), static_cast<ssize_t>(data.size())) << std::strerror(errno);
  }
  // Receives at the crowd's socket until `count` datagrams equal to `data`
  // have arrived (others are counted apart) or `timeout` passes.
  std::size_t ReceiveAtCrowd(std::size_t count, const Bytes& data, std::chrono::seconds timeout = 60s) {
    std::vector<std::uint8_t> buffer(2048);
    std::size_t matching = 0;
    const auto deadline = Clock::now() + timeout;
    while (matching < count && Clock::now() < deadline) {
      pollfd p{crowd_socket.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(crowd_socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      if (static_cast<std::size_t>(n) == data.size() && std::equal(data.begin(), data.end(), buffer.begin()))
        ++matching;
      else
        ++unexpected;
    }
    return matching;
  }

  void Report(const std::string& key, double value, const char* unit) {
    RecordProperty(key, std::to_string(value));
    char line[200];
    std::snprintf(line, sizeof line, "resources: %s = %.1f %s\n", key.c_str(), value, unit);
    figures += line;
  }
  void TearDown() override {
    HubTest::TearDown();
    std::fputs(figures.c_str(), stderr);  // after the console is restored
  }

  const NetLab::Host* crowd = nullptr;
  Udp crowd_socket;
  std::size_t unexpected = 0;
  std::string figures;
};

TEST_F(ResourcesTest, IdleHubUsesNoCpuAndNoThreadBeyondItsTwoWorkers) {
  // A thread started and joined first: ThreadSanitizer starts a thread of
  // its own with the process's first, which is not the engine's.
  std::thread([] {}).join();
  const auto before = Tasks();
  const std::size_t heap_before = HeapInUse();
  StartEngine();
  const std::size_t heap_started = HeapInUse();
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  // Some traffic, then quiet: the decay threads end 1.3 s after the last
  // bump, and from then on nothing of the engine runs.
  for (int i = 0; i < 20; ++i) a.Send(Hex("90 3C 64"));
  engine->ProcessMidiMsg(0x90, 60, 100);
  ASSERT_EQ(b.rx.Drain().size(), 21u);
  ASSERT_TRUE(kotu_native::EngineProbe::WaitForNoDecays(*engine, 10s));
  // A decay thread's last step is to say it has ended; it leaves the task
  // list a moment later.
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       Minus(Tasks(), before).size() > 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);

  const auto workers = Minus(Tasks(), before);
  ASSERT_EQ(workers.size(), 2u) << "the server and the discovery thread, and no other";
  const auto start = CostOf(workers);
  std::this_thread::sleep_for(2s);
  const auto idle = CostOf(workers);
  EXPECT_EQ(Minus(Tasks(), before), workers) << "no thread came or went";
  EXPECT_LE(idle.switches - start.switches, 2) << "the workers sleep in their receives: no timer, no polling";
  EXPECT_LT(idle.cpu_ns - start.cpu_ns, 5'000'000) << "CPU time of both workers in 2 s of idling";
  Report("idle_cpu_ns_per_s", static_cast<double>(idle.cpu_ns - start.cpu_ns) / 2, "ns");
  Report("idle_wakeups_per_s", static_cast<double>(idle.switches - start.switches) / 2, "");
  if (!kSanitized) Report("engine_heap_bytes", static_cast<double>(heap_started - heap_before), "bytes");
}

TEST_F(ResourcesTest, AThousandRemotesThroughTheHandshake) {
  ASSERT_NO_FATAL_FAILURE(NamesFromFilesOnly());
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(MakeCrowdHost());
  Remote sender = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(sender));
  const auto workers = Minus(Tasks(), {getpid()});

  constexpr int kRemotes = 1000;
  const std::size_t heap_before = HeapInUse();
  const auto start = Clock::now();
  for (int i = 0; i < kRemotes; ++i) {
    ASSERT_NO_FATAL_FAILURE(SendFrom(CrowdAddress(i), Control("CONNECT/KoTU")));
    // One at a time: each connection request has its status line refreshed
    // (a name lookup per registered remote) before the next is received.
    ASSERT_EQ(ReceiveAtCrowd(1, Control("CONNECTED/HELOHOY"), 30s), 1u) << "remote " << i;
  }
  const auto registering = Clock::now() - start;
  ASSERT_EQ(EngineProbe::Registered(*engine).size(), kRemotes + 1u);
  const std::size_t heap_after = HeapInUse();

  // Relay: every data packet of the sender goes to all 1,000.
  constexpr int kPackets = 20;
  const Bytes note = Hex("90 3C 64");
  const auto cpu_before = CostOf(workers).cpu_ns;
  const auto relay_start = Clock::now();
  for (int p = 0; p < kPackets; ++p) {
    sender.Send(note);
    ASSERT_EQ(ReceiveAtCrowd(kRemotes, note), static_cast<std::size_t>(kRemotes)) << "packet " << p;
  }
  const auto relaying = Clock::now() - relay_start;
  const auto cpu_relay = CostOf(workers).cpu_ns - cpu_before;
  EXPECT_EQ(unexpected, 0u);

  // Outgoing MIDI and the goodbyes go to every one of them too.
  engine->ProcessMidiMsg(0x80, 60, 0);
  EXPECT_EQ(ReceiveAtCrowd(kRemotes, Hex("80 3C 00")), static_cast<std::size_t>(kRemotes));
  const auto dispose_start = Clock::now();
  engine.reset();
  const auto disposing = Clock::now() - dispose_start;
  EXPECT_EQ(ReceiveAtCrowd(kRemotes, Control("DISCONNECT/KoTU")), static_cast<std::size_t>(kRemotes));

  const double per_remote_bytes = (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / kRemotes;
  if (!kSanitized) {
    EXPECT_LT(per_remote_bytes, 1024) << "heap per registered remote";
    Report("heap_bytes_per_remote_at_1000", per_remote_bytes, "bytes");
  }
  Report("connect_ms_average_up_to_1000", std::chrono::duration<double, std::milli>(registering).count() / kRemotes,
         "ms");
  Report("relay_cpu_ns_per_remote_at_1000", static_cast<double>(cpu_relay) / (kPackets * kRemotes), "ns");
  Report("relay_ms_per_datagram_at_1000", std::chrono::duration<double, std::milli>(relaying).count() / kPackets, "ms");
  Report("dispose_ms_at_1000", std::chrono::duration<double, std::milli>(disposing).count(), "ms");
}

TEST_F(ResourcesTest, TenThousandRemotesRegisteredDirectly) {
  ASSERT_NO_FATAL_FAILURE(NamesFromFilesOnly());
  StartEngine();
  ASSERT_NO_FATAL_FAILURE(MakeCrowdHost());
  Remote sender = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(sender));
  const auto workers = Minus(Tasks(), {getpid()});

  // Registered as the handshake would store them, without 10,000 status
  // lines (each would look up every name registered before it).
  constexpr int kRemotes = 10000;
  const std::size_t heap_before = HeapInUse();
  for (int i = 0; i < kRemotes; ++i) {
    kotu::net::Address6 stored;
    ASSERT_TRUE(kotu::net::ParseAddress(CrowdAddress(i), stored));
    kotu::net::SetPort(stored, 1802);
    EngineProbe::Register(*engine, stored);
  }
  const std::size_t heap_after = HeapInUse();
  ASSERT_EQ(EngineProbe::Registered(*engine).size(), kRemotes + 1u);

  constexpr int kPackets = 5;
  const Bytes note = Hex("90 3C 64");
  const auto cpu_before = CostOf(workers).cpu_ns;
  const auto relay_start = Clock::now();
  for (int p = 0; p < kPackets; ++p) {
    sender.Send(note);
    ASSERT_EQ(ReceiveAtCrowd(kRemotes, note), static_cast<std::size_t>(kRemotes)) << "packet " << p;
  }
  const auto relaying = Clock::now() - relay_start;
  const auto cpu_relay = CostOf(workers).cpu_ns - cpu_before;

  // One more remote through the handshake: its status line names as many
  // of the 10,001 as fit.
  const auto connect_start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(SendFrom(CrowdAddress(kRemotes), Control("CONNECT/KoTU")));
  // The server handles the sender's reconnect, which it answers at once,
  // only once it has refreshed the status line for the new remote.
  sender.Send(Control("CONNECT/KoTU"));
  ASSERT_TRUE(sender.rx.Receive(30s));
  const auto connecting = Clock::now() - connect_start;
  ASSERT_EQ(ReceiveAtCrowd(1, Control("CONNECTED/HELOHOY")), 1u);
  EXPECT_EQ(unexpected, 0u);

  const auto host_start = Clock::now();
  engine->ProcessMidiMsg(0x80, 60, 0);
  const auto host_send = Clock::now() - host_start;
  EXPECT_EQ(ReceiveAtCrowd(kRemotes + 1, Hex("80 3C 00")), static_cast<std::size_t>(kRemotes + 1));
  const auto dispose_start = Clock::now();
  engine.reset();
  const auto disposing = Clock::now() - dispose_start;
  EXPECT_EQ(ReceiveAtCrowd(kRemotes + 1, Control("DISCONNECT/KoTU")), static_cast<std::size_t>(kRemotes + 1));

  const double per_remote_bytes = (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / kRemotes;
  if (!kSanitized) {
    EXPECT_LT(per_remote_bytes, 1024) << "heap per registered remote";
    Report("heap_bytes_per_remote_at_10000", per_remote_bytes, "bytes");
  }
  Report("relay_cpu_ns_per_remote_at_10000", static_cast<double>(cpu_relay) / (kPackets * kRemotes), "ns");
  Report("relay_ms_per_datagram_at_10000", std::chrono::duration<double, std::milli>(relaying).count() / kPackets,
         "ms");
  Report("connect_ms_at_10000", std::chrono::duration<double, std::milli>(connecting).count(), "ms");
  Report("host_message_ms_at_10000", std::chrono::duration<double, std::milli>(host_send).count(), "ms");
  Report("dispose_ms_at_10000", std::chrono::duration<double, std::milli>(disposing).count(), "ms");
}

}  // namespace
}  // namespace kotu::testing
