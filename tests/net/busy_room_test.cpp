// A room large and busy enough that the relay shares each datagram's copies
// out over helper threads: every remote still gets every other remote's
// datagrams whole, in the order each sent them; a remote that joins or
// leaves meanwhile gets exactly the datagrams relayed while it was
// registered; the goodbyes are the last a remote hears; and a small room,
// or one whose helpers cannot be started, relays as it always has.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/engine_probe.h"
#include "tests/support/hub_test.h"
#include "tests/support/thread_hooks.h"

namespace kotu::testing {
namespace {

using namespace std::chrono_literals;
using KoTUCLI::RemoteEvent;

// A component whose engine the probe can read.
struct ProbedComponent : KoTUCLI::KoTU {
  kotu_native::KoTU* Engine() const { return _native_instance; }
};

// Remote `source`'s datagram number `seq`: a Note on whose note and velocity
// name it, and a tail whose length and bytes differ from one to the next.
Bytes Played(int source, int seq) {
  Bytes b = {0x90, static_cast<std::uint8_t>(source), static_cast<std::uint8_t>(seq)};
  const int tail = (source * 7 + seq) % 9;
  for (int i = 0; i < tail; ++i) b.push_back(static_cast<std::uint8_t>((source ^ (seq + i)) & 0x7F));
  return b;
}

// What the component reported, in the order it reported it (all on the
// server thread): each delivered message, and each join and goodbye.
struct Report {
  enum Kind { kMidi, kJoined, kLeft } kind;
  int source = -1, seq = -1;  // kMidi: note and velocity
  std::string address;        // kJoined, kLeft: its text (IPv4 as ::ffff:a.b.c.d)
};

// `count` remotes at addresses of one host, one sending socket each, all
// received at the host's one socket at 1802, which tells each datagram's
// destination; read into `received` by a thread of its own while the test
// runs, so that the copies never fill the socket.
class BusyRoomTest : public HubTest {
 protected:
  void MakeRoom(int count) {
    host_ = &lab->AddHost();
    std::string batch;
    for (int i = 0; i < count; ++i) {
      const std::string a = "169.254." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200);
      addresses_.push_back("::ffff:" + a);
      batch += "addr add " + a + "/16 dev eth0\\n";
    }
    lab->RunIn(*host_, "printf \"" + batch + "\" | ip -batch -");
    rx_ = lab->Socket(*host_, 1802);
    const int room = 256 << 20;
    ASSERT_EQ(setsockopt(rx_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
    for (const auto& a : addresses_) senders_.push_back(lab->Socket(*host_, 0, a));
    reader_ = std::thread([this] {
      while (!stop_reading_.load()) {
        auto d = rx_.Receive(50ms);
        if (!d) continue;
        std::lock_guard<std::mutex> hold(mutex_);
        received_.push_back(std::move(*d));
      }
    });
  }

  void TearDown() override {
    StopReading();
    HubTest::TearDown();
  }

  void StopReading() {
    stop_reading_.store(true);
    if (reader_.joinable()) reader_.join();
  }

  // Asks the hub to let remote i join; the reply is looked for in Joined.
  void AskToJoin(int i) { senders_[i].SendTo(NetLab::kHubV4, 1802, Control("CONNECT/KoTU")); }
  void Join(int i) {
    AskToJoin(i);
    ASSERT_TRUE(WaitFor([&] { return Count(i, Control("CONNECTED/HELOHOY")) == 1; }, 10s))
        << "no reply to " << addresses_[i];
  }
  void Play(int i, int seq) { senders_[i].SendTo(NetLab::kHubV4, 1802, Played(i, seq)); }

  std::vector<Datagram> Received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }
  std::size_t ReceivedCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_.size();
  }
  // How many datagrams with these bytes remote i has received.
  int Count(int i, const Bytes& data) {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const auto& d : received_) n += d.to == addresses_[i] && d.data == data;
    return n;
  }
  template <class Done>
  static bool WaitFor(Done&& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Waits until `expected` datagrams have come, or none for a second.
  void AwaitCopies(std::size_t expected) {
    std::size_t last = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    const auto deadline = quiet_since + 120s;
    for (;;) {
      const std::size_t now = ReceivedCount();
      if (now >= expected || std::chrono::steady_clock::now() > deadline) return;
      if (now != last) {
        last = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > 1s) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // The data datagrams remote i received, in order of arrival.
  std::vector<Bytes> DataAt(int i, const std::vector<Datagram>& all) const {
    std::vector<Bytes> out;
    for (const auto& d : all)
      if (d.to == addresses_[i] && !d.data.empty() && d.data[0] != 0) out.push_back(d.data);
    return out;
  }

  // The component, reporting into `reports_`.
  void StartReportingComponent() {
    auto probed = std::make_unique<ProbedComponent>();
    probed_ = probed.get();
    component = std::move(probed);
    component->SendMidiMessageCallback = [this](int, int note, int velocity) {
      std::lock_guard<std::mutex> hold(mutex_);
      reports_.push_back({Report::kMidi, note, velocity, {}});
    };
    component->RemoteEventCallback = [this](RemoteEvent e, const KoTUCLI::RemoteAddress& a) {
      if (e == RemoteEvent::Reconnected) return;
      std::lock_guard<std::mutex> hold(mutex_);
      reports_.push_back({e == RemoteEvent::Joined ? Report::kJoined : Report::kLeft, -1, -1, KoTUCLI::AddressText(a)});
      if (e == RemoteEvent::Joined) joined_[KoTUCLI::AddressText(a)] = a;
    };
    StartComponent();
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }
  // Remote i's address as its join was reported.
  KoTUCLI::RemoteAddress JoinedAs(int i) {
    std::lock_guard<std::mutex> hold(mutex_);
    return joined_.at(addresses_[i]);
  }
  std::uint64_t SharedFanOuts() { return kotu_native::EngineProbe::SharedFanOuts(*probed_->Engine()); }

  const NetLab::Host* host_ = nullptr;
  std::vector<std::string> addresses_;  // as the hub shows them
  std::vector<Udp> senders_;
  ProbedComponent* probed_ = nullptr;

 private:
  Udp rx_;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
  std::mutex mutex_;
  std::vector<Datagram> received_;                        // guarded by mutex_
  std::vector<Report> reports_;                           // guarded by mutex_
  std::map<std::string, KoTUCLI::RemoteAddress> joined_;  // guarded by mutex_
};

constexpr int kRoom = 48;  // 47 copies a datagram: enough for the relay's helpers
constexpr int kPlayed = 8;

// Which of the library's threads a test lets start.
std::atomic<int> fan_out_starts{0};
std::atomic<bool> refuse_fan_out{false};
std::thread CountingStart(kotu_native::ThreadRole role, std::function<void()> body) {
  if (role == kotu_native::ThreadRole::kFanOut) {
    ++fan_out_starts;
    if (refuse_fan_out.load()) throw std::system_error(EAGAIN, std::generic_category(), "fan-out helper");
  }
  return std::thread(std::move(body));
}

struct RoomCase {
  const char* name;
  int room;
  bool refuse_helpers;  // every start of a helper fails
  bool shares;          // the relay's helpers take part
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

class FloodedRoomTest : public BusyRoomTest, public ::testing::WithParamInterface<RoomCase> {};

// Every remote plays kPlayed datagrams as fast as the test can send them,
// far faster than one thread could send 47 copies of each: in a large room
// the relay shares its fan-outs; a small one starts no helper, however
// busy; a large one whose helpers cannot start relays everything from the
// server thread. Either way the bytes and each source's order arrive as
// sent.
TEST_P(FloodedRoomTest, EveryRemoteGetsEveryOtherRemotesDatagramsWholeAndInTheOrderSent) {
  const RoomCase& c = GetParam();
  fan_out_starts.store(0);
  refuse_fan_out.store(c.refuse_helpers);
  ThreadHooksInPlace hooks({CountingStart, nullptr});
  ASSERT_NO_FATAL_FAILURE(MakeRoom(c.room));
  StartReportingComponent();
  for (int i = 0; i < c.room; ++i) ASSERT_NO_FATAL_FAILURE(Join(i));
  for (int seq = 0; seq < kPlayed; ++seq)
    for (int i = 0; i < c.room; ++i) Play(i, seq);
  AwaitCopies(c.room + static_cast<std::size_t>(c.room) * (c.room - 1) * kPlayed);
  const std::uint64_t shared = SharedFanOuts();
  component.reset();  // before the hooks go

  const auto all = Received();
  for (int at = 0; at < c.room; ++at) {
    std::map<int, int> next;  // per source: the seq expected next
    for (const Bytes& d : DataAt(at, all)) {
      ASSERT_GE(d.size(), 3u);
      const int source = d[1], seq = d[2];
      ASSERT_NE(source, at) << addresses_[at] << " got its own datagram back";
      ASSERT_EQ(seq, next[source]) << addresses_[at] << " from " << addresses_[source] << ": out of order or lost";
      ASSERT_EQ(ToHex(d), ToHex(Played(source, seq))) << addresses_[at] << " from " << addresses_[source];
      ++next[source];
    }
    for (int source = 0; source < c.room; ++source) {
      if (source != at) {
        ASSERT_EQ(next[source], kPlayed) << addresses_[at] << " from " << addresses_[source] << ": copies missing";
      }
    }
  }
  if (c.shares) {
    EXPECT_GT(shared, 0u) << "the relay shared its fan-outs";
  } else {
    EXPECT_EQ(shared, 0u) << "every copy went from the server thread";
  }
  if (c.room < kRoom) {
    EXPECT_EQ(fan_out_starts.load(), 0) << "a small room starts no helper";
  }
  if (c.refuse_helpers) {
    EXPECT_GT(fan_out_starts.load(), 0) << "the premise: helpers were asked for";
  }
}

INSTANTIATE_TEST_SUITE_P(Rooms, FloodedRoomTest,
                         ::testing::Values(RoomCase{"LargeRoomShares", kRoom, false, true},
                                           RoomCase{"SmallRoomNeedsNoHelper", 20, false, false},
                                           RoomCase{"LargeRoomWithoutHelpers", kRoom, true, false}),
                         [](const ::testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

// Remote `leaver` says goodbye, remote `joiner` asks to join and the host
// forgets remote `forgotten` while the hub still works through a backlog of
// datagrams: the first gets exactly those relayed before its goodbye was
// handled and the second exactly those relayed after its join, as the order
// of the host's reports shows; the third hears the goodbye Forget sends it
// last, and after every datagram it got in the order sent.
TEST_F(BusyRoomTest, ARemoteThatLeavesOrJoinsMidFloodGetsExactlyWhatWasRelayedWhileItWasThere) {
  ASSERT_NO_FATAL_FAILURE(MakeRoom(kRoom + 1));
  const int leaver = 17, forgotten = 29, joiner = kRoom;  // the last two play nothing
  StartReportingComponent();
  for (int i = 0; i < kRoom; ++i) ASSERT_NO_FATAL_FAILURE(Join(i));
  bool forgot = false;
  for (int seq = 0; seq < kPlayed; ++seq) {
    for (int i = 0; i < kRoom; ++i)
      if (i != forgotten && (i != leaver || seq < kPlayed / 2)) Play(i, seq);
    if (seq == kPlayed / 2 - 1) {
      senders_[leaver].SendTo(NetLab::kHubV4, 1802, Control("DISCONNECT/KoTU"));
      AskToJoin(joiner);
      forgot = component->Forget(JoinedAs(forgotten));
    }
  }
  ASSERT_TRUE(forgot) << "the premise: the remote was registered when forgotten";
  const int played_by_leaver = kPlayed / 2;
  const std::size_t datagrams = static_cast<std::size_t>(kRoom - 2) * kPlayed + played_by_leaver;
  ASSERT_TRUE(WaitFor([&] { return Reports().size() >= datagrams + kRoom + 3; }, 120s))
      << Reports().size() << " reports";
  const auto reports = Reports();

  // What each of the two should have got, by the order of the reports.
  std::vector<Bytes> due_leaver, due_joiner;
  bool leaver_gone = false;
  bool joiner_in = false;
  for (const Report& r : reports) {
    if (r.kind == Report::kLeft && r.address == addresses_[leaver]) leaver_gone = true;
    if (r.kind == Report::kJoined && r.address == addresses_[joiner]) joiner_in = true;
    if (r.kind != Report::kMidi) continue;
    if (!leaver_gone && r.source != leaver) due_leaver.push_back(Played(r.source, r.seq));
    if (joiner_in) due_joiner.push_back(Played(r.source, r.seq));
  }
  ASSERT_TRUE(leaver_gone) << "the premise: the goodbye was handled";
  ASSERT_TRUE(joiner_in) << "the premise: the join was handled";
  ASSERT_FALSE(due_leaver.empty()) << "the premise: the goodbye came during the flood";
  ASSERT_FALSE(due_joiner.empty()) << "the premise: the join came during the flood";

  // Every datagram has been relayed by now (the relay follows each
  // report); what is still on its way comes within the quiet second.
  AwaitCopies(std::numeric_limits<std::size_t>::max());
  const auto all = Received();
  // Per source, in the order played (the due lists are in the hub's order,
  // which keeps each source's order): the first difference, if any.
  auto compare = [&](int at, const std::vector<Bytes>& due) {
    std::map<int, std::vector<std::string>> got_by_source, due_by_source;
    for (const Bytes& b : DataAt(at, all)) got_by_source[b[1]].push_back(ToHex(b));
    for (const Bytes& b : due) due_by_source[b[1]].push_back(ToHex(b));
    for (int source = 0; source <= kRoom; ++source) {
      const auto& got = got_by_source[source];
      const auto& want = due_by_source[source];
      if (got == want) continue;
      std::size_t i = 0;
      while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
      ADD_FAILURE() << addresses_[at] << " from " << addresses_[source] << ": got " << got.size() << ", due "
                    << want.size() << "; first difference at " << i << ": got " << (i < got.size() ? got[i] : "nothing")
                    << ", due " << (i < want.size() ? want[i] : "nothing");
    }
  };
  compare(leaver, due_leaver);
  compare(joiner, due_joiner);
  // The forgotten remote: every source's datagrams in the order played, as
  // far as they came, then its goodbye, once, and nothing after it.
  std::vector<const Datagram*> at_forgotten;
  for (const auto& d : all)
    if (d.to == addresses_[forgotten]) at_forgotten.push_back(&d);
  ASSERT_FALSE(at_forgotten.empty());
  EXPECT_EQ(at_forgotten.back()->data, Control("DISCONNECT/KoTU")) << "something came after Forget's goodbye";
  EXPECT_EQ(Count(forgotten, Control("DISCONNECT/KoTU")), 1);
  std::map<int, int> next;
  for (const Bytes& d : DataAt(forgotten, all)) {
    EXPECT_EQ(d[2], next[d[1]]) << "from " << addresses_[d[1]] << ": out of order";
    next[d[1]] = d[2] + 1;
  }
  EXPECT_GT(SharedFanOuts(), 0u) << "the premise: the relay shared its fan-outs";
}

// Disposed of while its helpers send: it ends, every remote's last datagram
// is its goodbye, and each gets one.
TEST_F(BusyRoomTest, DisposeWhileTheHelpersSendEndsWithTheGoodbyeLast) {
  ASSERT_NO_FATAL_FAILURE(MakeRoom(kRoom));
  StartReportingComponent();
  for (int i = 0; i < kRoom; ++i) ASSERT_NO_FATAL_FAILURE(Join(i));
  std::atomic<bool> stop{false};
  std::thread player([&] {
    for (int seq = 0; !stop.load(); seq = (seq + 1) % 128)
      for (int i = 0; i < kRoom; ++i) Play(i, seq);
  });
  const bool shared = WaitFor([&] { return SharedFanOuts() > 20; }, 60s);
  component->Dispose();
  stop.store(true);
  player.join();
  ASSERT_TRUE(shared) << "the premise: the relay shared its fan-outs";
  ASSERT_TRUE(console->WaitForText("Exiting master."));
  std::this_thread::sleep_for(500ms);  // the last copies on their way
  const auto all = Received();
  for (int at = 0; at < kRoom; ++at) {
    std::vector<const Datagram*> mine;
    for (const auto& d : all)
      if (d.to == addresses_[at]) mine.push_back(&d);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back()->data, Control("DISCONNECT/KoTU")) << addresses_[at] << ": something came after the goodbye";
    EXPECT_EQ(Count(at, Control("DISCONNECT/KoTU")), 1) << addresses_[at];
  }
}

}  // namespace
}  // namespace kotu::testing
