// The remote endpoint: its socket at port 1802, the receive thread, the
// connection thread and the state they share.
//
// State changes (all under Impl::mutex, each queued for the callbacks):
//
//   Idle --Connect--> Connecting --"CONNECTED/HELOHOY"--> Connected
//   Connecting --six unanswered attempts, not staying--> Unreachable
//   Connected --hub's "DISCONNECT/KoTU"--> Reconnecting (staying) or HubLeft
//   Connected --10 s of silence, a probe, 2 s without an answer--> NotAnswering
//   Reconnecting, NotAnswering --"CONNECTED/HELOHOY"--> Connected
//   NotAnswering --six unanswered attempts, not staying--> Unreachable
//   any --Leave--> Idle
//
// Time, for the retries and the probes, comes from a RemoteClock: the steady
// clock, or the tests' own.
#include "remote/remote_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/realtime.h"
#include "engine/wire.h"
#include "host/callback_slot.h"
#include "net/interfaces.h"
#include "net/socket.h"
#include "remote/remote_clock.h"

namespace KoTUCLI {

namespace {

using kotu::net::Address6;
using kotu_native::CONNECT_PACKET;
using kotu_native::CONNECTED_TEXT;
using kotu_native::DISCONNECT_TEXT;
using kotu_native::MAX_DATAGRAM;
using kotu_native::SERVER_PORT_BASE;
using TimePoint = RemoteClock::TimePoint;

// The pause after each unanswered "CONNECT/KoTU": 250 ms, doubling to 2 s.
std::chrono::milliseconds RetryDelay(int attempt) {
  return std::chrono::milliseconds(std::min(250 << std::min(attempt, 3), 2000));
}
constexpr int kAttemptsWhenNotStaying = 6;
// After the hub's goodbye: the hub may still take one more datagram before
// its socket closes, and would answer a "CONNECT/KoTU" in it.
constexpr std::chrono::milliseconds kPauseAfterGoodbye{500};
// A joined hub heard from last this long ago is probed; one that does not
// answer the probe (or send anything else) within kProbeAnswer is taken as
// gone.
constexpr std::chrono::seconds kSilenceBeforeProbe{10};
constexpr std::chrono::seconds kProbeAnswer{2};

bool Trying(RemoteState s) {
  return s == RemoteState::Connecting || s == RemoteState::Reconnecting || s == RemoteState::NotAnswering;
}

bool SameEndpoint(const Address6& a, const Address6& b) {
  return std::memcmp(a.bytes, b.bytes, 16) == 0 && a.port_be == b.port_be;
}

template <class Callback, class... Args>
void CallContained(const std::shared_ptr<const Callback>& callback, Args&&... args) {
  if (!callback) return;
  try {
    (*callback)(std::forward<Args>(args)...);
  } catch (...) {
    // A callback's failure is the caller's; the endpoint goes on.
  }
}

class SteadyClock final : public RemoteClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& hold, TimePoint until,
                 const std::function<bool()>& done) override {
    if (until == TimePoint::max()) {
      changed.wait(hold, done);
    } else {
      changed.wait_until(hold, until, done);
    }
  }
};

}  // namespace

std::shared_ptr<RemoteClock> SteadyRemoteClock() {
  static const std::shared_ptr<RemoteClock> steady = std::make_shared<SteadyClock>();
  return steady;
}

struct RemoteEndpoint::Impl {
  kotu::net::UdpSocket socket;  // Open on the opening thread; Send on any; Stop on the destroying one
  CallbackSlot<MidiCallback> midi_callback;
  CallbackSlot<StateCallback> state_callback;
  CallbackSlot<ReportCallback> report_callback;
  std::shared_ptr<RemoteClock> clock = SteadyRemoteClock();  // set before Open, read-only after

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Guarded by mutex:
  bool opened = false;   // Open was called
  bool running = false;  // Open succeeded: the socket is bound and both threads run
  bool stopping = false;
  RemoteState state = RemoteState::Idle;
  bool stay_connected = true;
  HubAddress hub;
  Address6 hub_address{};  // hub.host parsed, at hub.port
  // Counts every move into a trying state: a new round of attempts, which
  // the connection thread starts from the first.
  std::uint64_t round = 0;
  // Counts every change the connection thread must look at: each state
  // change and each queued report (not the time a datagram was heard).
  std::uint64_t changes = 0;
  int unanswered = 0;        // requests of this round without an answer in time
  bool awaiting = false;     // a "CONNECT/KoTU" went out at last_request and has no answer yet
  bool probing = false;      // that request is a probe of the joined hub
  TimePoint last_request{};  // when the last "CONNECT/KoTU" went out
  TimePoint last_heard{};    // when the joined hub was last heard from
  std::optional<std::chrono::microseconds> round_trip;
  std::deque<RemoteReport> to_report;

  std::thread receive_thread;
  std::thread connection_thread;

  // Under mutex.
  void Queue(RemoteReport::Kind kind) {
    RemoteReport r;
    r.kind = kind;
    r.state = state;
    r.hub = hub;
    r.unanswered = unanswered;
    r.round_trip = round_trip;
    to_report.push_back(std::move(r));
    ++changes;
    changed.notify_all();
  }
  // Under mutex.
  void SetState(RemoteState next) {
    if (next == state) return;
    state = next;
    if (Trying(next)) {
      ++round;
      unanswered = 0;
    }
    if (next != RemoteState::Connected) probing = false;
    Queue(RemoteReport::Kind::StateChanged);
  }
  // Under mutex: "CONNECTED/HELOHOY" from the hub at `now`.
  void Answered(TimePoint now) {
    if (awaiting)
      round_trip =
          std::chrono::duration_cast<std::chrono::microseconds>(std::max(now - last_request, TimePoint::duration{}));
    awaiting = false;
    last_heard = now;
  }

  void SendControl(const Address6& to, const std::uint8_t* packet, std::size_t size) {
    socket.SendTo(packet, size, to);
  }
  // Sends "CONNECT/KoTU" to the hub; called and returns with `hold` locked.
  // Marked as sent before it goes, so that an answer that comes before the
  // lock is taken again finds it.
  void Request(std::unique_lock<std::mutex>& hold, bool probe) {
    const Address6 to = hub_address;
    last_request = clock->Now();
    awaiting = true;
    probing = probe;
    hold.unlock();
    SendControl(to, CONNECT_PACKET.bytes, CONNECT_PACKET.size());
    hold.lock();
  }
  // Calls back what is queued, with no lock held; returns with `hold` locked.
  void Report(std::unique_lock<std::mutex>& hold) {
    while (!to_report.empty() && !stopping) {
      RemoteReport r = std::move(to_report.front());
      to_report.pop_front();
      hold.unlock();
      if (r.kind == RemoteReport::Kind::StateChanged) CallContained(state_callback.Load(), r.state, r.hub);
      CallContained(report_callback.Load(), r);
      hold.lock();
    }
  }

  void Receive();
  void KeepConnecting();
};

void RemoteEndpoint::Impl::Receive() {
  std::uint8_t buffer[MAX_DATAGRAM];
  for (;;) {
    Address6 from{};
    const int n = socket.ReceiveFrom(buffer, sizeof buffer, from);
    if (socket.IsStopped()) return;
    if (n <= 0) continue;

    RemoteState now;
    {
      std::lock_guard<std::mutex> hold(mutex);
      now = state;
      if (now == RemoteState::Idle) continue;
      const std::size_t size = static_cast<std::size_t>(n);
      if (Trying(now) && buffer[0] == 0 && kotu_native::IsControlPacket(buffer, size, CONNECTED_TEXT) &&
          from.port_be == hub_address.port_be) {
        // The hub answers from the address its system picks for the way
        // back, which need not be the one it was named by (a machine with
        // several addresses on one link): from now on the hub is the
        // address the answer came from.
        hub_address = from;
        Answered(clock->Now());
        SetState(RemoteState::Connected);
        continue;
      }
      if (!SameEndpoint(from, hub_address)) continue;  // only our hub's datagrams
      if (now == RemoteState::Connected) last_heard = clock->Now();
      if (buffer[0] == 0) {
        if (kotu_native::IsControlPacket(buffer, size, CONNECTED_TEXT)) {
          // Connected already: the answer to a probe, or a late answer to a
          // resent request (which measures nothing).
          if (now == RemoteState::Connected && probing) {
            Answered(last_heard);
            probing = false;
            Queue(RemoteReport::Kind::RoundTrip);
          }
        } else if (kotu_native::IsControlPacket(buffer, size, DISCONNECT_TEXT)) {
          if (Trying(now) || now == RemoteState::Connected)
            SetState(stay_connected ? RemoteState::Reconnecting : RemoteState::HubLeft);
        }
        continue;
      }
    }
    // A data packet reaches us only while the hub has us registered.
    if (now == RemoteState::Connected || Trying(now))
      CallContained(midi_callback.Load(), static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n));
  }
}

// The connection thread: reports what is queued, then does what is due (a
// request, a probe, giving up) and waits until the next thing is due or
// something changes.
void RemoteEndpoint::Impl::KeepConnecting() {
  std::unique_lock<std::mutex> hold(mutex);
  std::uint64_t seen_round = 0;
  int attempt = 0;         // of this round: the next request's number, from 0
  bool requested = false;  // this round's first request went out
  TimePoint next{};        // when this round's next request is due
  for (;;) {
    Report(hold);
    if (stopping) return;  // the destructor's own changes are not reported
    const TimePoint now = clock->Now();
    TimePoint wake = TimePoint::max();
    if (Trying(state)) {
      if (round != seen_round) {
        seen_round = round;
        attempt = 0;
        requested = false;
        next = state == RemoteState::Reconnecting ? now + kPauseAfterGoodbye : now;
      }
      if (now >= next) {
        if (requested) {
          // The last request went unanswered.
          ++attempt;
          ++unanswered;
          Queue(RemoteReport::Kind::Unanswered);
          if (!stay_connected && attempt >= kAttemptsWhenNotStaying) {
            SetState(RemoteState::Unreachable);
            continue;
          }
        }
        const std::uint64_t this_round = round;
        Request(hold, false);
        if (round != this_round) continue;  // changed while the request went out
        requested = true;
        next = last_request + RetryDelay(attempt);
        continue;
      }
      wake = next;
    } else if (state == RemoteState::Connected) {
      if (probing) {
        const TimePoint answer_by = last_request + kProbeAnswer;
        if (last_heard >= last_request) {
          probing = false;  // heard from since the probe: there, whatever became of its answer
          awaiting = false;
          continue;
        }
        if (now >= answer_by) {
          awaiting = false;
          SetState(RemoteState::NotAnswering);
          continue;
        }
        wake = answer_by;
      } else if (now >= last_heard + kSilenceBeforeProbe) {
        Request(hold, true);
        continue;
      } else {
        wake = last_heard + kSilenceBeforeProbe;
      }
    }
    const std::uint64_t seen = changes;
    clock->WaitUntil(changed, hold, wake, [&] { return stopping || changes != seen; });
  }
}

RemoteEndpoint::RemoteEndpoint() : impl_(std::make_shared<Impl>()) {}

RemoteEndpoint::~RemoteEndpoint() {
  Leave();
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->socket.Stop();
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&impl_->receive_thread, &impl_->connection_thread}) {
    if (!t->joinable()) continue;
    if (t->get_id() == self)
      t->detach();  // destroyed from inside a callback: this thread ends by itself, holding impl_
    else
      t->join();
  }
  // The socket is closed with the last owner of impl_, after both threads.
}

std::string RemoteEndpoint::Open(const std::string& local_address) {
  Address6 local{};
  if (!kotu::net::ParseHostText(local_address, local))
    return "\"" + local_address + "\" is not an address of this machine.";
  kotu::net::SetPort(local, SERVER_PORT_BASE);
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    if (impl_->opened) return "The remote is open already.";
    impl_->opened = true;
  }
  const std::string where = "UDP port " + std::to_string(SERVER_PORT_BASE) + " of " +
                            (local_address.find(':') != std::string::npos ? "[" + local_address + "]" : local_address);
  if (!impl_->socket.Open()) return "Cannot create a UDP socket: " + std::string(std::strerror(errno)) + ".";
  if (!impl_->socket.SetV6Only(false))
    return "Cannot receive IPv6 and IPv4 on one socket: " + std::string(std::strerror(errno)) + ".";
  if (!impl_->socket.Bind(local)) {
    const int error = errno;
    if (error == EADDRINUSE)
      return where +
             " is taken. A hub sends to port 1802 of a remote's address, so there can be only one remote (or hub "
             "server on port 1802) per address: stop the other one, or give this remote an address of its own.";
    return "Cannot bind " + where + ": " + std::strerror(error) + ".";
  }
  std::shared_ptr<Impl> impl = impl_;
  impl_->receive_thread = std::thread([impl] { impl->Receive(); });
  try {
    impl_->connection_thread = std::thread([impl] { impl->KeepConnecting(); });
  } catch (...) {
    impl_->socket.Stop();
    impl_->receive_thread.join();
    throw;
  }
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->running = true;
  return {};
}

std::string RemoteEndpoint::RequestRealtimeScheduling(int priority) {
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    if (!impl_->running) return "The remote is not open.";
  }
  std::string refusal;
  const int error = kotu_native::RequestFifoScheduling(impl_->receive_thread, priority, refusal);
  return error == 0 ? std::string() : refusal + ": " + std::strerror(error);
}

bool RemoteEndpoint::Connect(const HubAddress& hub, bool stay_connected) {
  Address6 to{};
  if (!kotu::net::ParseHostText(hub.host, to) || hub.port == 0) return false;
  kotu::net::SetPort(to, hub.port);
  Address6 previous{};
  bool leave_previous = false;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    if (!impl_->running || impl_->stopping) return false;
    if (impl_->state != RemoteState::Idle && impl_->state != RemoteState::HubLeft &&
        impl_->state != RemoteState::Unreachable) {
      previous = impl_->hub_address;
      leave_previous = true;
      impl_->SetState(RemoteState::Idle);
    }
    impl_->hub = hub;
    impl_->hub_address = to;
    impl_->stay_connected = stay_connected;
    impl_->round_trip.reset();
    impl_->awaiting = false;
    impl_->SetState(RemoteState::Connecting);
  }
  if (leave_previous)
    impl_->SendControl(previous, kotu_native::DISCONNECT_PACKET.bytes, kotu_native::DISCONNECT_PACKET.size());
  return true;
}

bool RemoteEndpoint::Send(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0 || size > static_cast<std::size_t>(MAX_DATAGRAM) || data[0] == 0) return false;
  Address6 to;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    if (impl_->state != RemoteState::Connected) return false;
    to = impl_->hub_address;
  }
  return impl_->socket.SendTo(data, size, to) == static_cast<int>(size);
}

void RemoteEndpoint::Leave() {
  Address6 to;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    const RemoteState s = impl_->state;
    if (s != RemoteState::Connected && !Trying(s)) {
      if (s != RemoteState::Idle) impl_->SetState(RemoteState::Idle);
      return;
    }
    to = impl_->hub_address;
    impl_->SetState(RemoteState::Idle);
  }
  impl_->SendControl(to, kotu_native::DISCONNECT_PACKET.bytes, kotu_native::DISCONNECT_PACKET.size());
}

RemoteState RemoteEndpoint::State() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->state;
}

HubAddress RemoteEndpoint::Hub() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->hub;
}

bool RemoteEndpoint::WaitFor(RemoteState state, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(impl_->mutex);
  return impl_->changed.wait_for(hold, timeout, [&] { return impl_->state == state; });
}

std::optional<std::chrono::microseconds> RemoteEndpoint::RoundTrip() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->round_trip;
}

void RemoteEndpoint::SetMidiCallback(MidiCallback callback) { impl_->midi_callback = std::move(callback); }
void RemoteEndpoint::SetStateCallback(StateCallback callback) { impl_->state_callback = std::move(callback); }
void RemoteEndpoint::SetReportCallback(ReportCallback callback) { impl_->report_callback = std::move(callback); }

bool RemoteEndpointClock::Use(RemoteEndpoint& endpoint, std::shared_ptr<RemoteClock> clock) {
  std::lock_guard<std::mutex> hold(endpoint.impl_->mutex);
  if (endpoint.impl_->opened || !clock) return false;
  endpoint.impl_->clock = std::move(clock);
  return true;
}

const char* RemoteStateName(RemoteState state) {
  switch (state) {
    case RemoteState::Idle:
      return "idle";
    case RemoteState::Connecting:
      return "connecting";
    case RemoteState::Connected:
      return "connected";
    case RemoteState::Reconnecting:
      return "reconnecting";
    case RemoteState::HubLeft:
      return "hub left";
    case RemoteState::Unreachable:
      return "unreachable";
    case RemoteState::NotAnswering:
      return "hub not answering";
  }
  return "?";
}

}  // namespace KoTUCLI
