// The C interface through a host written in C (c_host.c), against the shared
// library (libkotu.so, or kotu.dll under wine), with remotes on loopback in
// the test's own network (support/network.h).
#include <gtest/gtest.h>

#if defined(_WIN32)
// windows.h first: tlhelp32.h needs it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <dirent.h>
#endif
#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/loopback/c_host.h"
#include "tests/loopback/support/console.h"
#include "tests/loopback/support/loopback.h"
#include "tests/loopback/support/network.h"
#include "tests/support/fake_remote.h"
#include "tests/support/must_run.h"
#if defined(__linux__)
#include "tests/support/refused_threads.h"
#endif

namespace kotu::loopback {
namespace {

using namespace std::chrono_literals;
using Midi = std::tuple<int, int, int>;
using Level = std::pair<int, int>;

// What the C host's callbacks reported, with the threads they ran on.
class Sink {
 public:
  Sink() {
    sink_.context = this;
    sink_.midi = [](void* c, int s, int d1, int d2) { Self(c).Add([&](Sink& k) { k.midi_.emplace_back(s, d1, d2); }); };
    sink_.status = [](void* c, const char* text, int length) {
      Self(c).Add([&](Sink& k) { k.status_.emplace_back(text, static_cast<std::size_t>(length)); });
    };
    sink_.level = [](void* c, int which, int level) {
      Self(c).Add([&](Sink& k) { k.levels_.emplace_back(which, level); });
    };
    sink_.remote_event = [](void* c, int event, const char* text, int port, const kotu_remote_address* a) {
      static const char* const names[] = {"joined", "reconnected", "left"};
      const std::string name = event >= 0 && event <= 2 ? names[event] : "event " + std::to_string(event);
      const kotu_remote_address record = *a;
      Self(c).Add([&](Sink& k) {
        k.remotes_.push_back(name + " " + text + "/" + std::to_string(port));
        k.records_.push_back(record);
      });
    };
    sink_.remote_midi = [](void* c, const char* text, int port, int s, int d1, int d2) {
      Self(c).Add([&](Sink& k) {
        k.remotes_.push_back("midi " + std::string(text) + "/" + std::to_string(port) + " " + std::to_string(s) + " " +
                             std::to_string(d1) + " " + std::to_string(d2));
      });
    };
    sink_.admit = [](void* c, const char* text, int port, int connected) {
      Self(c).Add([&](Sink& k) {
        k.remotes_.push_back("admit? " + std::string(text) + "/" + std::to_string(port) + " with " +
                             std::to_string(connected));
      });
    };
    sink_.unreachable = [](void* c, const char* text, int port) {
      Self(c).Add(
          [&](Sink& k) { k.remotes_.push_back("unreachable " + std::string(text) + "/" + std::to_string(port)); });
    };
    sink_.remote_datagram = [](void* c, const char* text, int port, const unsigned char* bytes, int length) {
      const testing::Bytes data(bytes, bytes + length);
      Self(c).Add([&](Sink& k) {
        k.remotes_.push_back("datagram " + std::string(text) + "/" + std::to_string(port) + " " + testing::ToHex(data));
      });
      if (Self(c).on_datagram_) Self(c).on_datagram_(data);
    };
    sink_.call_in_now = [](void* c, const char* line, int length) {
      Sink& k = Self(c);
      if (!k.call_in_when_ ||
          !k.call_in_when_(line ? std::string_view(line, static_cast<std::size_t>(length)) : "", line != nullptr))
        return 0;
      if (k.called_in_once_.exchange(true)) return 0;
      if (k.refuse_threads_) k.RefuseThreads();
      k.call_in_started_ = std::chrono::steady_clock::now();
      return 1;
    };
    sink_.called_in = [](void* c, int result) {
      const auto took = std::chrono::steady_clock::now() - Self(c).call_in_started_;
      if (Self(c).refuse_threads_) Self(c).AllowThreads();
      Self(c).Add([&](Sink& k) { k.called_in_.emplace_back(result, took); });
    };
    sink_.disposing = [](void* c) {
      if (Self(c).refuse_threads_) Self(c).RefuseThreads();
    };
  }
  const c_host_sink* get() const { return &sink_; }

  // When c_host_call_in's callback calls in: `when` is asked with the
  // console line (and true) or with nothing (and false); the first time it
  // says yes is the only call. Set it before the engine runs.
  void CallInWhen(std::function<bool(std::string_view line, bool is_line)> when) { call_in_when_ = std::move(when); }
  // Called (with no lock held) after each whole datagram is recorded. Set
  // it before the engine runs.
  std::function<void(const testing::Bytes&)> on_datagram_;
  // What each call in returned, and how long it took.
  std::vector<std::pair<int, std::chrono::steady_clock::duration>> called_in_;
#if defined(__linux__)
  // Whether the system refuses the threads that the calling thread starts
  // during each call in (refused_threads.h), and during the disposing MIDI
  // callback's kotu_dispose: no thread can then be had for the hand-off.
  // The refusal on a thread ends when its call in has returned. Set it
  // before the engine runs.
  void RefuseThreadsWhenCallingIn() { refuse_threads_ = true; }
  // Why a refusal could not be had or lifted; empty if it could.
  std::string refusal_failed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return refusal_failed_;
  }
#endif

  // Waits until `done` holds for the reports so far; false on timeout.
  template <class Done>
  bool WaitUntil(Done done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return done(*this); });
  }
  std::vector<Midi> midi() {
    std::lock_guard<std::mutex> hold(mutex_);
    return midi_;
  }
  std::vector<std::string> status() {
    std::lock_guard<std::mutex> hold(mutex_);
    return status_;
  }
  std::vector<Level> levels() {
    std::lock_guard<std::mutex> hold(mutex_);
    return levels_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return threads_;
  }
  std::vector<std::string> remotes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return remotes_;
  }
  std::vector<kotu_remote_address> records() {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    midi_.clear(), status_.clear(), levels_.clear(), threads_.clear();
  }

  std::vector<Midi> midi_;
  std::vector<std::string> status_;
  std::vector<Level> levels_;
  std::vector<std::thread::id> threads_;
  std::vector<std::string> remotes_;          // the reports about remotes, as lines
  std::vector<kotu_remote_address> records_;  // the address records of the remote events

 private:
  static Sink& Self(void* context) { return *static_cast<Sink*>(context); }
  template <class Change>
  void Add(Change change) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      change(*this);
      threads_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
  }

#if defined(__linux__)
  // On the thread that calls in; once per thread until it is lifted.
  static thread_local bool refusing_;
  void RefuseThreads() {
    std::string why;
    if (refusing_) return;
    if (testing::RefuseThreadsOnThisThread(why))
      refusing_ = true;
    else
      Add([&](Sink& k) { k.refusal_failed_ += why + "; "; });
  }
  void AllowThreads() {
    std::string why;
    if (!refusing_) return;
    refusing_ = false;
    if (!testing::AllowThreadsOnThisThread(why)) Add([&](Sink& k) { k.refusal_failed_ += why + "; "; });
  }
  std::string refusal_failed_;
#else
  void RefuseThreads() {}
  void AllowThreads() {}
#endif
  bool refuse_threads_ = false;

  c_host_sink sink_{};
  std::function<bool(std::string_view, bool)> call_in_when_;
  std::atomic<bool> called_in_once_{false};
  std::chrono::steady_clock::time_point call_in_started_;  // by the one thread that calls in
  std::mutex mutex_;
  std::condition_variable changed_;
};

#if defined(__linux__)
thread_local bool Sink::refusing_ = false;
#endif

// A remote at 127.0.0.n (fake_remote.h): rx at 1802, where the hub sends.
using Remote = testing::FakeRemote<Udp>;

// Threads a process may run beside its own and an engine's: under
// ThreadSanitizer the sanitizer's background one, from the first start of
// a thread on.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

// The threads of this process now; 0 where they cannot be counted.
int ProcessThreads() {
#if defined(_WIN32)
  int n = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snapshot);
  return n;
#else
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
#endif
}

class CInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!network.Unavailable().empty()) KOTU_SKIP_OR_FAIL(network.Unavailable());
    console = std::make_unique<Console>();
    ASSERT_EQ(c_host_open(&host, sink.get()), KOTU_OK);
  }
  void TearDown() override {
    if (host.component != nullptr) {
      EXPECT_EQ(c_host_close(&host), KOTU_OK);
    }
    console.reset();
  }

  Remote MakeRemote(const std::string& address) {
    return Remote::Make(address, "127.0.0.1", 1803, [&](std::uint16_t port) { return Udp::Bound(address, port); });
  }
  // Starts the engine and waits for its "Listening on" status text.
  void Start() {
    ASSERT_EQ(kotu_initialize_instance(host.component), KOTU_OK);
    ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port 1803."));
    ASSERT_TRUE(sink.WaitUntil([](Sink& k) {
      return !k.status_.empty() && k.status_.back().rfind("Listening on: ", 0) == 0;
    })) << "no status text";
  }
  void Connect(Remote& r) { testing::ExpectJoined(r); }

  TestNetwork network;  // first made, last gone
  SocketLibraryUser sockets;
  std::unique_ptr<Console> console;
  Sink sink;
  c_host host{};
};

TEST_F(CInterface, NoteOnBothWaysWithStatusAndLevels) {
  const int threads_before = ProcessThreads();
  Remote a = MakeRemote("127.0.0.2");
  EXPECT_EQ(kotu_process_midi_msg(host.component, 0x90, 60, 100), KOTU_OK) << "no engine: nothing happens";
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string listening = sink.status().back();
  EXPECT_EQ(listening.substr(listening.size() - 5), ":1803") << listening;
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_TRUE(sink.WaitUntil([](Sink& k) { return k.status_.back().rfind("Connected to: ", 0) == 0; }))
      << "status now: " << sink.status().back();

  // Quiet first, so that the levels below are those of the Note on alone.
  ASSERT_TRUE(sink.WaitUntil([](Sink& k) {
    int last[2] = {-1, -1};
    for (const Level& l : k.levels_) last[l.first & 1] = l.second;
    return last[0] == 0 && last[1] <= 0;  // the handshake moves the input level only
  }));
  // The decay that reported 0 is not over until its thread has ended: a
  // bump before that would be walked down by two threads at once. Only the
  // engine's two workers run once it has. (Windows and wine start threads
  // of their own, for the sockets among others: there the count is waited
  // for, not required.)
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       ProcessThreads() > threads_before + 2 + kSanitizerThreads && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
#if !defined(_WIN32)
  EXPECT_LE(ProcessThreads(), threads_before + 2 + kSanitizerThreads)
      << "a thread of the engine's other than its workers still runs";
#endif
  sink.Clear();

  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(sink.WaitUntil([](Sink& k) { return !k.midi_.empty(); }));
  EXPECT_EQ(sink.midi(), std::vector<Midi>{Midi(144, 60, 100)});
  EXPECT_NE(sink.threads()[0], std::this_thread::get_id()) << "callbacks arrive on the engine's threads";

  ASSERT_EQ(kotu_process_midi_msg(host.component, 0x90, 64, 90), KOTU_OK);
  auto sent = a.rx.Receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->data, Hex("90 40 5A"));

  // Both indicators rise to 24 and fall back to 0, one step at a time.
  for (int which : {0, 1}) {
    EXPECT_TRUE(sink.WaitUntil([which](Sink& k) {
      std::vector<int> mine;
      for (const Level& l : k.levels_)
        if (l.first == which) mine.push_back(l.second);
      std::vector<int> expected;
      for (int level = 24; level >= 0; --level) expected.push_back(level);
      return mine == expected;
    })) << "indicator "
        << which;
  }
  EXPECT_EQ(host.unterminated_status, 0);

  ASSERT_EQ(kotu_dispose(host.component), KOTU_OK);
  auto goodbye = a.rx.Drain();
  ASSERT_EQ(goodbye.size(), 1u);
  EXPECT_EQ(goodbye[0].data, Control("DISCONNECT/KoTU"));
  EXPECT_EQ(kotu_dispose(host.component), KOTU_OK) << "a second time does nothing";
  EXPECT_EQ(console->Err(), "");
}

// kotu_process_midi_msg_to_all_but: every remote but the one named (by its
// address bytes: another port changes nothing) hears it; a name that is no
// remote's leaves nobody out; the console line as for kotu_process_midi_msg.
TEST_F(CInterface, ToAllButOneLeavesOutOnlyThatRemote) {
  Remote a = MakeRemote("127.0.0.2"), b = MakeRemote("127.0.0.3"), c = MakeRemote("127.0.0.4");
  // The record of 127.0.0.n, IPv4-mapped, with a port of its own.
  const auto record = [](std::uint8_t n) {
    kotu_remote_address r{};
    const std::uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, n};
    std::memcpy(r.bytes, bytes, sizeof bytes);
    r.port_be = 0x0102;
    return r;
  };
  const kotu_remote_address of_b = record(3);
  EXPECT_EQ(kotu_process_midi_msg_to_all_but(host.component, &of_b, 0x90, 60, 100), KOTU_OK) << "no engine";
  ASSERT_NO_FATAL_FAILURE(Start());
  for (Remote* r : {&a, &b, &c}) ASSERT_NO_FATAL_FAILURE(Connect(*r));

  const std::pair<std::uint8_t, std::vector<const Remote*>> cases[] = {
      {3, {&a, &c}},
      {2, {&b, &c}},
      {9, {&a, &b, &c}},
  };
  int lines = 0;
  for (const auto& [n, hear] : cases) {
    SCOPED_TRACE("all but 127.0.0." + std::to_string(n));
    const kotu_remote_address except = record(n);
    ASSERT_EQ(kotu_process_midi_msg_to_all_but(host.component, &except, 0xB1, 64, 0), KOTU_OK);
    ++lines;
    for (const Remote* r : {&a, &b, &c}) {
      const bool hears = std::find(hear.begin(), hear.end(), r) != hear.end();
      std::vector<std::string> got;
      for (const auto& d : r->rx.Drain(200ms)) got.push_back(ToHex(d.data));
      EXPECT_EQ(got, hears ? std::vector<std::string>{"B1 40 00"} : std::vector<std::string>{});
    }
    EXPECT_TRUE(console->WaitForLine("CC: 64 = 0", lines));
  }
  EXPECT_EQ(kotu_process_midi_msg_to_all_but(host.component, nullptr, 0xB1, 64, 0), KOTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kotu_process_midi_msg_to_all_but(nullptr, &of_b, 0xB1, 64, 0), KOTU_ERROR_INVALID_ARGUMENT);
  for (const Remote* r : {&a, &b, &c}) EXPECT_TRUE(r->rx.Drain(200ms).empty());
  EXPECT_EQ(console->CountLine("CC: 64 = 0"), lines);
}

// kotu_process_midi_bytes: the bytes as one datagram to every remote, with
// one line; refused input is KOTU_ERROR_INVALID_ARGUMENT with nothing sent
// or printed.
TEST_F(CInterface, MidiBytesAsOneDatagram) {
  Remote a = MakeRemote("127.0.0.2"), b = MakeRemote("127.0.0.3");
  const Bytes bend = Hex("E0 7F 7F");
  EXPECT_EQ(kotu_process_midi_bytes(host.component, bend.data(), bend.size()), KOTU_OK) << "no engine";
  ASSERT_NO_FATAL_FAILURE(Start());
  for (Remote* r : {&a, &b}) ASSERT_NO_FATAL_FAILURE(Connect(*r));

  const std::pair<const char*, const char*> cases[] = {
      {"E0 7F 7F", "MIDI bytes: 3 (status: 224)"},
      {"F0 43 10 4C 00 00 7E 00 F7", "MIDI bytes: 9 (status: 240)"},
      {"CF 7F", "MIDI bytes: 2 (status: 207)"},
  };
  for (const auto& [hex, line] : cases) {
    SCOPED_TRACE(hex);
    const Bytes bytes = Hex(hex);
    ASSERT_EQ(kotu_process_midi_bytes(host.component, bytes.data(), bytes.size()), KOTU_OK);
    for (const Remote* r : {&a, &b}) {
      std::vector<std::string> got;
      for (const auto& d : r->rx.Drain(200ms)) got.push_back(ToHex(d.data));
      EXPECT_EQ(got, std::vector<std::string>{hex});
    }
    EXPECT_TRUE(console->WaitForLine(line));
  }
  const Bytes big(1501, 0xF0), data_first = Hex("3C 64");
  const std::string before = console->Out();
  EXPECT_EQ(kotu_process_midi_bytes(host.component, bend.data(), 0), KOTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kotu_process_midi_bytes(host.component, nullptr, 3), KOTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kotu_process_midi_bytes(host.component, big.data(), big.size()), KOTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kotu_process_midi_bytes(host.component, data_first.data(), data_first.size()), KOTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kotu_process_midi_bytes(nullptr, bend.data(), bend.size()), KOTU_ERROR_INVALID_ARGUMENT);
  for (const Remote* r : {&a, &b}) EXPECT_TRUE(r->rx.Drain(300ms).empty());
  EXPECT_EQ(console->Out(), before);
}

TEST_F(CInterface, ClearingTheCallbackWhileReportsRun) {
  Remote a = MakeRemote("127.0.0.2");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect(a));

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    while (!stop) {
      a.Send(Hex("B0 07 40"));
      ++sent;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(c_host_set_midi(&host, 0), KOTU_OK);
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(c_host_set_midi(&host, 1), KOTU_OK);
    std::this_thread::sleep_for(2ms);
  }
  // Cleared for good: at most the report already running when it was
  // cleared still arrives; those the engine delivers afterwards do not.
  EXPECT_EQ(c_host_set_midi(&host, 0), KOTU_OK);
  const std::size_t at_clear = sink.midi().size();
  const int lines_at_clear = console->CountLine("CC (channel: 1, control: 7, value: 64)");
  ASSERT_TRUE(console->WaitForLine("CC (channel: 1, control: 7, value: 64)", lines_at_clear + 20))
      << "the engine goes on delivering";
  stop = true;
  flood.join();
  EXPECT_LE(sink.midi().size(), at_clear + 1);
  EXPECT_GT(at_clear, 0u) << "the callback, while set, heard the flood";
  for (const Midi& m : sink.midi()) EXPECT_EQ(m, Midi(0xB0, 7, 64));

  EXPECT_EQ(c_host_set_midi(&host, 1), KOTU_OK);
  a.Send(Hex("90 3C 64"));
  EXPECT_TRUE(sink.WaitUntil([](Sink& k) { return !k.midi_.empty() && k.midi_.back() == Midi(0x90, 60, 100); }))
      << "set again, it hears the next message";
}

TEST_F(CInterface, DisposeFromInsideTheCallback) {
  Remote a = MakeRemote("127.0.0.2");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_EQ(c_host_dispose_on_midi(&host), KOTU_OK);

  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(sink.WaitUntil([](Sink& k) { return !k.midi_.empty(); }));
  EXPECT_EQ(sink.midi()[0], Midi(0x90, 60, 100));
  EXPECT_EQ(host.inside_process, KOTU_OK);
  EXPECT_EQ(host.inside_destroy, KOTU_ERROR_IN_CALLBACK);
  EXPECT_EQ(host.inside_dispose, KOTU_OK);
  EXPECT_EQ(host.inside_second_dispose, KOTU_OK) << "the engine is already handed off";

  // The Note on sent from inside the callback, then the goodbye of the
  // engine shut down on a thread of its own.
  auto wire = a.rx.Receive();
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->data, Hex("90 40 7F"));
  auto goodbye = a.rx.Receive();
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->data, Control("DISCONNECT/KoTU"));

  // The next initialisation waits for that shutdown, so the fresh engine
  // binds the first free ports again.
  ASSERT_EQ(c_host_set_midi(&host, 1), KOTU_OK);
  ASSERT_EQ(kotu_initialize_instance(host.component), KOTU_OK);
  ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port 1803.", 2));
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  a.Send(Hex("80 3C 00"));
  EXPECT_TRUE(sink.WaitUntil([](Sink& k) { return k.midi_.size() == 2 && k.midi_[1] == Midi(0x80, 60, 0); }));
}

TEST_F(CInterface, RemotesReportedWithTheirAddressesAndOneRefused) {
  Remote a = MakeRemote("127.0.0.2"), b = MakeRemote("127.0.0.3");
  const std::string pa = std::to_string(a.tx.LocalPort()), pb = std::to_string(b.tx.LocalPort());
  ASSERT_EQ(c_host_watch_remotes(&host, "::ffff:127.0.0.3", "not on the list"), KOTU_OK);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect(a));

  b.Send(Control("CONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine("Refused remote ::ffff:127.0.0.3/" + pb + ": not on the list"));
  EXPECT_FALSE(b.rx.Receive(300ms)) << "a refused remote gets no reply";
  // The server thread wrote the size before it reported the request to the
  // sink: waiting on the sink orders the two.
  ASSERT_TRUE(sink.WaitUntil([](Sink& k) { return k.remotes_.size() >= 3; }));
  EXPECT_EQ(host.reason_size, 256);

  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(console->WaitForLine("Note on (channel: 1, note: 60, velocity: 100)"));
  b.Send(Hex("90 3E 64"));              // a stranger's: neither delivered nor reported
  ASSERT_NO_FATAL_FAILURE(Connect(a));  // a reconnect, never asked about
  a.Send(Control("DISCONNECT/KoTU"));
  ASSERT_TRUE(sink.WaitUntil([](Sink& k) { return !k.remotes_.empty() && k.remotes_.back().rfind("left ", 0) == 0; }))
      << "no goodbye reported";

  const std::string ra = "::ffff:127.0.0.2/" + pa;
  EXPECT_EQ(sink.remotes(), (std::vector<std::string>{
                                "admit? " + ra + " with 0",
                                "joined " + ra,
                                "admit? ::ffff:127.0.0.3/" + pb + " with 1",
                                "midi " + ra + " 144 60 100",
                                "reconnected " + ra,
                                "left " + ra,
                            }));
  EXPECT_EQ(sink.midi(), std::vector<Midi>{Midi(144, 60, 100)});

  // The record is the engine's own: the IPv4-mapped bytes, the port in
  // network byte order, no scope.
  const std::vector<kotu_remote_address> records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  for (const kotu_remote_address& r : records) {
#ifdef _WIN32
    EXPECT_EQ(r.family, 23);
#else
    EXPECT_EQ(r.family, 10);
#endif
    const std::uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 2};
    EXPECT_EQ(std::memcmp(r.bytes, expected, 16), 0);
    const auto* port = reinterpret_cast<const std::uint8_t*>(&r.port_be);
    EXPECT_EQ(port[0] * 256 + port[1], a.tx.LocalPort());
    EXPECT_EQ(r.scope_id, 0u);
  }
  for (const std::thread::id& t : sink.threads()) EXPECT_NE(t, std::this_thread::get_id());
}

// kotu_forget: the goodbye, the remote removed, its Left with the stored
// address; the answer says whether it was registered.
TEST_F(CInterface, ForgetSaysGoodbyeAndReportsLeft) {
  Remote a = MakeRemote("127.0.0.2"), b = MakeRemote("127.0.0.3");
  const std::string pa = std::to_string(a.tx.LocalPort());
  ASSERT_EQ(c_host_watch_remotes(&host, "", ""), KOTU_OK);
  kotu_remote_address at{};
  int forgotten = -1;
  at.bytes[10] = at.bytes[11] = 0xFF;
  at.bytes[12] = 127, at.bytes[15] = 2;
  EXPECT_EQ(kotu_forget(host.component, &at, &forgotten), KOTU_OK) << "no engine: nothing to forget";
  EXPECT_EQ(forgotten, 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  // Both joins reported first (the reply goes out before the report).
  ASSERT_TRUE(sink.WaitUntil([](Sink& k) {
    return std::count_if(k.remotes_.begin(), k.remotes_.end(),
                         [](const std::string& r) { return r.rfind("joined ", 0) == 0; }) == 2;
  }));

  EXPECT_EQ(kotu_forget(host.component, nullptr, &forgotten), KOTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kotu_forget(host.component, &at, &forgotten), KOTU_OK);
  EXPECT_EQ(forgotten, 1);
  const std::optional<testing::Datagram> goodbye = a.rx.Receive();
  ASSERT_TRUE(goodbye.has_value());
  EXPECT_EQ(goodbye->data, Control("DISCONNECT/KoTU"));
  EXPECT_EQ(kotu_forget(host.component, &at, &forgotten), KOTU_OK);
  EXPECT_EQ(forgotten, 0) << "forgotten already";
  EXPECT_EQ(kotu_forget(host.component, &at, nullptr), KOTU_OK) << "the answer may be left out";
  ASSERT_TRUE(sink.WaitUntil([](Sink& k) { return !k.remotes_.empty() && k.remotes_.back().rfind("left ", 0) == 0; }));
  ASSERT_TRUE(console->WaitForLine("::ffff:127.0.0.2/1802 forgotten."));

  EXPECT_EQ(kotu_process_midi_msg(host.component, 0x90, 60, 100), KOTU_OK);
  const std::optional<testing::Datagram> note = b.rx.Receive();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->data, Hex("90 3C 64"));
  EXPECT_FALSE(a.rx.Receive(300ms)) << "a forgotten remote is sent nothing";
  std::vector<std::string> reports = sink.remotes();
  reports.erase(
      std::remove_if(reports.begin(), reports.end(), [](const std::string& r) { return r.rfind("admit?", 0) == 0; }),
      reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{"joined ::ffff:127.0.0.2/" + pa,
                                               "joined ::ffff:127.0.0.3/" + std::to_string(b.tx.LocalPort()),
                                               "left ::ffff:127.0.0.2/1802"}));
}

#if defined(__linux__)
// A remote whose program has closed its socket: reported once through the
// C callback, with its stored address, and still registered. (Under wine
// the system gives no such report: see tests/win.)
TEST_F(CInterface, AnUnreachableRemoteIsReportedOnce) {
  Remote a = MakeRemote("127.0.0.2"), b = MakeRemote("127.0.0.3");
  ASSERT_EQ(c_host_watch_remotes(&host, "", ""), KOTU_OK);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  a.rx = Udp();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kotu_process_midi_msg(host.component, 0x90, 60 + i, 100), KOTU_OK);
    const std::optional<testing::Datagram> note = b.rx.Receive();
    ASSERT_TRUE(note.has_value()) << "copy " << i;
    EXPECT_EQ(note->data[1], 60 + i);
  }
  const std::string report = "unreachable ::ffff:127.0.0.2/1802";
  ASSERT_TRUE(sink.WaitUntil([&](Sink& k) { return std::count(k.remotes_.begin(), k.remotes_.end(), report) == 1; }));
  std::this_thread::sleep_for(300ms);
  const std::vector<std::string> reports = sink.remotes();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), report), 1) << "once";
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const std::string& r) { return r.rfind("left", 0) == 0; }),
            0);
}
#endif

// Each data packet of a registered remote reaches the host whole, after the
// message reports of its first message and before the relay, with no lock
// held (the host sends from inside it); control packets and strangers'
// datagrams are not reported, and a cleared callback is called no more.
std::string HexOf(const std::optional<testing::Datagram>& d) { return d ? testing::ToHex(d->data) : "<nothing>"; }

TEST_F(CInterface, WholeDatagramsAfterTheirFirstMessageAndBeforeTheRelay) {
  Remote a = MakeRemote("127.0.0.2"), b = MakeRemote("127.0.0.3"), stranger = MakeRemote("127.0.0.4");
  const std::string ra = "::ffff:127.0.0.2/" + std::to_string(a.tx.LocalPort());
  sink.on_datagram_ = [&](const testing::Bytes& data) {
    if (data.front() == 0xF0) {
      EXPECT_EQ(kotu_process_midi_msg(host.component, 0xB0, 7, 100), KOTU_OK);
    }
  };
  ASSERT_EQ(c_host_watch_remotes(&host, "nobody", ""), KOTU_OK);
  ASSERT_EQ(c_host_watch_datagrams(&host, 1), KOTU_OK);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));

  a.Send(Hex("90 3C 64 40 64 43 64"));  // a chord in running status
  EXPECT_EQ(HexOf(b.rx.Receive()), "90 3C 64 40 64 43 64");
  a.Send(Hex("F0 7D 01 F8 02 F7"));  // SysEx, a clock inside it
  // Sent from inside the report, so before the relay.
  EXPECT_EQ(HexOf(b.rx.Receive()), "B0 07 64");
  EXPECT_EQ(HexOf(b.rx.Receive()), "F0 7D 01 F8 02 F7");
  stranger.Send(Hex("90 3E 64"));
  ASSERT_TRUE(console->WaitForLine("Unknown source without proper connection request."));
  a.Send(Hex("A0 3C 10"));  // delivered to no message callback, reported whole all the same
  EXPECT_EQ(HexOf(b.rx.Receive()), "A0 3C 10");

  ASSERT_EQ(c_host_watch_datagrams(&host, 0), KOTU_OK);
  a.Send(Hex("80 3C 00"));
  EXPECT_EQ(HexOf(b.rx.Receive()), "80 3C 00");
  const std::string rb = "::ffff:127.0.0.3/" + std::to_string(b.tx.LocalPort());
  EXPECT_EQ(sink.remotes(), (std::vector<std::string>{
                                "admit? " + ra + " with 0",
                                "joined " + ra,
                                "admit? " + rb + " with 1",
                                "joined " + rb,
                                "midi " + ra + " 144 60 100",
                                "datagram " + ra + " 90 3C 64 40 64 43 64",
                                "datagram " + ra + " F0 7D 01 F8 02 F7",
                                "datagram " + ra + " A0 3C 10",
                                "midi " + ra + " 128 60 0",
                            }));
  for (const std::thread::id& t : sink.threads()) EXPECT_NE(t, std::this_thread::get_id());
}

TEST_F(CInterface, AReasonThatFillsTheBufferIsCutAtItsLastByte) {
  Remote a = MakeRemote("127.0.0.2");
  // The host reads it on the server thread until the engine is disposed of,
  // after the test's body: it outlives the test.
  static const std::string reason(300, 'x');
  ASSERT_EQ(c_host_watch_remotes(&host, "::ffff:127.0.0.2", reason.c_str()), KOTU_OK);
  ASSERT_NO_FATAL_FAILURE(Start());
  a.Send(Control("CONNECT/KoTU"));
  const std::string line = "Refused remote ::ffff:127.0.0.2/" + std::to_string(a.tx.LocalPort()) + ": ";
  ASSERT_TRUE(console->WaitForLine(line + std::string(255, 'x')));
  EXPECT_FALSE(a.rx.Receive(300ms)) << "refused: no reply";
}

struct Slow {
  std::atomic<int> entered{0}, left{0};
};
void KOTU_CALL SlowMidi(void* user, int, int, int) {
  auto& s = *static_cast<Slow*>(user);
  ++s.entered;
  std::this_thread::sleep_for(300ms);
  ++s.left;
}

TEST_F(CInterface, InitializeFromInsideTheCallbackStartsAFreshEngine) {
  Remote a = MakeRemote("127.0.0.2");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_EQ(c_host_restart_on_midi(&host), KOTU_OK);

  a.Send(Hex("90 3C 64"));
  ASSERT_TRUE(sink.WaitUntil([](Sink& k) { return !k.midi_.empty(); }));
  EXPECT_EQ(host.inside_initialize, KOTU_OK);
  // The old engine says goodbye and ends before the new one starts, which
  // binds the first free ports again.
  auto goodbye = a.rx.Receive();
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->data, Control("DISCONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port 1803.", 2));
  const std::string out = console->Out();
  EXPECT_LT(out.find("Exiting master."), out.rfind("Starting server thread...")) << out;
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  a.Send(Hex("80 3C 00"));
  EXPECT_TRUE(sink.WaitUntil([](Sink& k) { return k.midi_.size() == 2 && k.midi_[1] == Midi(0x80, 60, 0); }));
  EXPECT_EQ(kotu_dispose(host.component), KOTU_OK);
  auto last = a.rx.Receive();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, Control("DISCONNECT/KoTU")) << "the new engine is the component's own";
}

TEST_F(CInterface, DestroyWaitsForACallbackThatAnotherEngineRuns) {
  // The older component runs the engine; the newer one hears its reports.
  kotu_component* older = host.component;
  Remote a = MakeRemote("127.0.0.2");
  ASSERT_EQ(kotu_set_send_midi_message_callback(older, nullptr, nullptr), KOTU_OK);
  ASSERT_EQ(kotu_initialize_instance(older), KOTU_OK);
  ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port 1803."));
  ASSERT_NO_FATAL_FAILURE(Connect(a));

  Slow slow;
  kotu_component* newer = nullptr;
  ASSERT_EQ(kotu_create(&newer), KOTU_OK);
  ASSERT_EQ(kotu_set_send_midi_message_callback(newer, SlowMidi, &slow), KOTU_OK);
  a.Send(Hex("90 3C 64"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (slow.entered == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(slow.entered, 1);
  ASSERT_EQ(kotu_destroy(newer), KOTU_OK);
  EXPECT_EQ(slow.left, 1) << "kotu_destroy returned while its callback still ran";

  // Destroyed, it hears nothing more; nor does the older component, which
  // is not the current one.
  a.Send(Hex("90 3E 64"));
  ASSERT_TRUE(console->WaitForLine("Note on (channel: 1, note: 62, velocity: 100)"));
  EXPECT_EQ(slow.entered, 1);
}

// kotu_dispose and kotu_initialize_instance from inside every callback, on
// every thread it runs on, with a thread for the hand-off and (on Linux)
// without one, the system refusing the calling thread's starts (the same
// table as the component's own): each returns at once, the old engine still
// says goodbye and ends, a new one starts where asked and a thread can be
// had (without one kotu_initialize_instance returns KOTU_ERROR_SYSTEM, as
// the header says, and the host's own next kotu_initialize_instance starts
// one), and kotu_destroy afterwards returns.
enum class Where {
  kMidiOnServer,
  kRemoteMidiOnServer,
  kRemoteDatagramOnServer,
  kRemoteEventOnServer,
  kAdmitOnServer,
  kStatusOnNamesThread,
  kLevelOnDecay,
  kSinkOnServer,          // the Note on's decoded line
  kSinkOnDiscovery,       // a probe's line
  kSinkInProcessMidiMsg,  // the host's own Note on line, on the host's thread
  kSinkEndingADisposal,   // "Exiting master." of an engine disposed of from the MIDI callback
};
struct CallInCase {
  Where where;
  int call;       // C_HOST_CALL_DISPOSE or C_HOST_CALL_INITIALIZE
  bool hand_off;  // a thread can be had for the hand-off
};

class CInterfaceCallIn : public CInterface, public ::testing::WithParamInterface<CallInCase> {};

TEST_P(CInterfaceCallIn, ReturnsAtOnceAndTheEngineStillEnds) {
  const CallInCase c = GetParam();
  std::atomic<bool> armed{false};
  static const int kSlot[] = {C_HOST_IN_MIDI,         C_HOST_IN_REMOTE_MIDI,  C_HOST_IN_REMOTE_DATAGRAM,
                              C_HOST_IN_REMOTE_EVENT, C_HOST_IN_ADMIT,        C_HOST_IN_STATUS,
                              C_HOST_IN_LEVEL,        C_HOST_IN_CONSOLE_LINE, C_HOST_IN_CONSOLE_LINE,
                              C_HOST_IN_CONSOLE_LINE, C_HOST_IN_CONSOLE_LINE};
  const int slot = kSlot[static_cast<int>(c.where)];
  sink.CallInWhen([&](std::string_view line, bool is_line) {
    if (!armed) return false;
    if (!is_line) return true;
    switch (c.where) {
      case Where::kSinkOnServer:
        return line == "Note on (channel: 1, note: 60, velocity: 100)\n";
      case Where::kSinkOnDiscovery:
        return line.starts_with("Auto-discover received");
      case Where::kSinkInProcessMidiMsg:
        return line == "Note on: 60 (velocity: 100)\n";
      case Where::kSinkEndingADisposal:
        return line == "Exiting master.";
      default:
        return false;
    }
  });
  if (!c.hand_off) {
#if defined(__linux__)
    sink.RefuseThreadsWhenCallingIn();
#endif
  }
  ASSERT_EQ(c_host_call_in(&host, slot, c.call), KOTU_OK);
  if (c.where == Where::kSinkEndingADisposal) {
    ASSERT_EQ(c_host_dispose_on_midi(&host), KOTU_OK);
  }

  Remote a = MakeRemote("127.0.0.2");
  ASSERT_EQ(kotu_initialize_instance(host.component), KOTU_OK);
  ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port 1803."));
  ASSERT_TRUE(console->WaitForText("Successfully bound UDP auto-discover port 18"));
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  armed = true;
  Remote b = MakeRemote("127.0.0.3");
  Udp prober = Udp::Bound("127.0.0.4", 0);
  switch (c.where) {
    case Where::kRemoteEventOnServer:
    case Where::kAdmitOnServer:
    case Where::kStatusOnNamesThread:
      b.Send(Control("CONNECT/KoTU"));
      break;
    case Where::kSinkOnDiscovery:
      prober.SendTo("127.0.0.1", 1812, ToBytes("PING/KoTU"));
      break;
    case Where::kSinkInProcessMidiMsg:
      EXPECT_EQ(kotu_process_midi_msg(host.component, 0x90, 60, 100), KOTU_OK);
      break;
    default:
      a.Send(Hex("90 3C 64"));
      break;
  }

  ASSERT_TRUE(sink.WaitUntil([](Sink& k) { return !k.called_in_.empty(); })) << "the callback did not call in";
  const bool restarts = c.call == C_HOST_CALL_INITIALIZE && c.hand_off;
  EXPECT_EQ(sink.called_in_[0].first, c.call == C_HOST_CALL_INITIALIZE && !c.hand_off ? KOTU_ERROR_SYSTEM : KOTU_OK);
  EXPECT_LT(sink.called_in_[0].second, 2s) << "the call from inside waited for the shutdown";
  auto bye = a.rx.Receive();
  while (bye && bye->data != Control("DISCONNECT/KoTU")) bye = a.rx.Receive();  // the host's own note may come first
  ASSERT_TRUE(bye) << "the old engine said no goodbye";

  if (restarts) {
    ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port 1803.", 2));
    ASSERT_NO_FATAL_FAILURE(Connect(a));
  }
  if (!c.hand_off) {
    // The engine was shut down without a thread of its own: the host's
    // next call finds it gone and starts a fresh one.
    ASSERT_EQ(kotu_initialize_instance(host.component), KOTU_OK);
    ASSERT_TRUE(console->WaitForLine("Successfully bound UDP server port 1803.", 2));
    ASSERT_NO_FATAL_FAILURE(Connect(a));
  }
  ASSERT_EQ(c_host_close(&host), KOTU_OK);
  const std::string out = console->Out();
  int masters = 0;
  for (auto at = out.find("Exiting master."); at != std::string::npos; at = out.find("Exiting master.", at + 1))
    ++masters;
  EXPECT_EQ(masters, restarts || !c.hand_off ? 2 : 1) << "each engine ended before kotu_destroy returned";
  EXPECT_EQ(console->Err(), "");
#if defined(__linux__)
  EXPECT_EQ(sink.refusal_failed(), "");
#endif
}

std::vector<CallInCase> AllCallInCases() {
  std::vector<CallInCase> cases;
#if defined(__linux__)
  const bool kHandOffs[] = {true, false};  // the system refuses threads on Linux only (refused_threads.h)
#else
  const bool kHandOffs[] = {true};
#endif
  for (bool hand_off : kHandOffs)
    for (int call : {C_HOST_CALL_DISPOSE, C_HOST_CALL_INITIALIZE})
      for (int w = 0; w <= static_cast<int>(Where::kSinkEndingADisposal); ++w)
        cases.push_back({static_cast<Where>(w), call, hand_off});
  return cases;
}

std::string CallInName(const ::testing::TestParamInfo<CallInCase>& info) {
  static const char* const where[] = {
      "Midi",         "RemoteMidi",      "RemoteDatagram",       "RemoteEvent",        "Admit", "Status", "Level",
      "SinkOnServer", "SinkOnDiscovery", "SinkInProcessMidiMsg", "SinkEndingADisposal"};
  return std::string(where[static_cast<int>(info.param.where)]) +
         (info.param.call == C_HOST_CALL_DISPOSE ? "_Dispose" : "_Initialize") +
         (info.param.hand_off ? "" : "_NoHandOffThread");
}

INSTANTIATE_TEST_SUITE_P(EveryCallbackEveryThread, CInterfaceCallIn, ::testing::ValuesIn(AllCallInCases()), CallInName);
#if defined(__linux__)
// The threads of this process that run SCHED_FIFO.
int FifoThreads() {
  int n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(tasks))
      if (e->d_name[0] != '.' && sched_getscheduler(std::atoi(e->d_name)) == SCHED_FIFO) ++n;
    closedir(tasks);
  }
  return n;
}

// Through the C interface too, scheduling changes only when asked: then
// exactly one thread, the engine's MIDI thread, runs SCHED_FIFO.
TEST_F(CInterface, RealtimeSchedulingOnlyWhenAsked) {
  if (geteuid() != 0) KOTU_SKIP_OR_FAIL("real-time scheduling is granted to root here; not root");
  EXPECT_EQ(kotu_request_realtime_scheduling(host.component, 0), KOTU_OK) << "no engine, nothing asked";
  Remote a = MakeRemote("127.0.0.2");  // holds port 1802, as Start expects
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(FifoThreads(), 0) << "unasked";
  EXPECT_EQ(kotu_request_realtime_scheduling(host.component, 12), KOTU_OK);
  EXPECT_EQ(FifoThreads(), 1);
}
#endif

TEST(CInterfaceCodes, NullArgumentsAndTheVersion) {
  EXPECT_EQ(kotu_version(), 10000) << "1.0.0";
  EXPECT_EQ(kotu_create(nullptr), KOTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kotu_destroy(nullptr), KOTU_OK);
  const std::vector<std::pair<const char*, int>> calls = {
      {"kotu_initialize_instance", kotu_initialize_instance(nullptr)},
      {"kotu_process_midi_msg", kotu_process_midi_msg(nullptr, 0x90, 60, 100)},
      {"kotu_dispose", kotu_dispose(nullptr)},
      {"kotu_request_realtime_scheduling", kotu_request_realtime_scheduling(nullptr, 10)},
      {"kotu_set_send_midi_message_callback", kotu_set_send_midi_message_callback(nullptr, nullptr, nullptr)},
      {"kotu_set_status_message_callback", kotu_set_status_message_callback(nullptr, nullptr, nullptr)},
      {"kotu_set_indicator_level_callback", kotu_set_indicator_level_callback(nullptr, nullptr, nullptr)},
      {"kotu_set_remote_event_callback", kotu_set_remote_event_callback(nullptr, nullptr, nullptr)},
      {"kotu_set_remote_midi_message_callback", kotu_set_remote_midi_message_callback(nullptr, nullptr, nullptr)},
      {"kotu_set_admit_remote_callback", kotu_set_admit_remote_callback(nullptr, nullptr, nullptr)},
      {"kotu_set_console_line_callback", kotu_set_console_line_callback(nullptr, nullptr, nullptr)},
      {"kotu_set_remote_unreachable_callback", kotu_set_remote_unreachable_callback(nullptr, nullptr, nullptr)},
      {"kotu_set_remote_datagram_callback", kotu_set_remote_datagram_callback(nullptr, nullptr, nullptr)},
      {"kotu_forget", kotu_forget(nullptr, nullptr, nullptr)},
  };
  for (const auto& [name, result] : calls) EXPECT_EQ(result, KOTU_ERROR_INVALID_ARGUMENT) << name;

  // The codes are the header's promise to every host: fixed values.
  EXPECT_EQ(KOTU_OK, 0);
  EXPECT_EQ(KOTU_ERROR_INVALID_ARGUMENT, -1);
  EXPECT_EQ(KOTU_ERROR_OUT_OF_MEMORY, -2);
  EXPECT_EQ(KOTU_ERROR_SYSTEM, -3);
  EXPECT_EQ(KOTU_ERROR_IN_CALLBACK, -4);
  EXPECT_EQ(KOTU_ERROR_INTERNAL, -5);
  EXPECT_EQ(KOTU_REMOTE_JOINED, 0);
  EXPECT_EQ(KOTU_REMOTE_RECONNECTED, 1);
  EXPECT_EQ(KOTU_REMOTE_LEFT, 2);
  EXPECT_EQ(KOTU_REASON_SIZE, 256);
  EXPECT_EQ(sizeof(kotu_remote_address), 28u);
}

}  // namespace
}  // namespace kotu::loopback
