// The recording stand-in for the socket layer; see stand_in_net.h.
#include "fuzz/stand_in_net.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "net/link_reach.h"
#include "net/resolver.h"

namespace kotu::fuzz {

namespace {

// Replaces the UDP socket methods with versions that touch no network and turn each accepted send
// into an Event in one process-wide log. All sockets share a single State, so its mutex gives
// sends from different threads one total order, and its condition variable serves both receivers
// waiting for Stop or Wake and callers waiting for a receiver to appear. A test drains the log
// with TakeEvents and compares it with the events it expects.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;                  // guarded by mutex
  std::set<const net::UdpSocket*> receiving;  // guarded by mutex
  net::Handle next_handle = 100;              // guarded by mutex
};

// Never destroyed: engine threads may still use it while the process exits.
State& Shared() {
  static State* state = new State;
  return *state;
}

}  // namespace

// Compares only the fields that belong to the kind, so leftovers in the others cannot cause a
// mismatch. For a send, the socket must be the same object and the destination must match in its
// whole record, port, scope and flow included.
bool Event::operator==(const Event& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case kSend:
      return socket == o.socket && bytes == o.bytes && std::memcmp(&to, &o.to, sizeof to) == 0;
    case kMidi:
      return status == o.status && data1 == o.data1 && data2 == o.data2;
    case kStatus:
      return text == o.text;
  }
  return false;
}

std::string Describe(const Event& e) {
  char line[200];
  switch (e.kind) {
    case Event::kSend: {
      char address[64] = "?";
      net::FormatAddress(e.to.bytes, address, sizeof address);
      std::snprintf(line, sizeof line, "send %zu bytes to [%s]:%u scope %u flow %u family %u", e.bytes.size(), address,
                    net::PortOf(e.to), e.to.scope_id, e.to.flowinfo, e.to.family);
      return line;
    }
    case Event::kMidi:
      std::snprintf(line, sizeof line, "midi (%d, %d, %d)", e.status, e.data1, e.data2);
      return line;
    case Event::kStatus:
      // Built as a string rather than in `line`, because a status text can be far longer than 200
      // bytes and would be cut.
      return "status \"" + e.text + "\"";
  }
  return "?";
}

void Record(Event event) {
  State& s = Shared();
  std::lock_guard<std::mutex> hold(s.mutex);
  s.events.push_back(std::move(event));
}

std::vector<Event> TakeEvents() {
  State& s = Shared();
  std::lock_guard<std::mutex> hold(s.mutex);
  // Taking and emptying happen under one lock, so an event recorded meanwhile lands either in this
  // batch or in the next, never in both or neither.
  return std::exchange(s.events, {});
}

bool WaitUntilReceiving(const net::UdpSocket& socket, std::chrono::milliseconds timeout) {
  State& s = Shared();
  std::unique_lock<std::mutex> hold(s.mutex);
  // The predicate is tested before any waiting, so a receive entered earlier counts at once.
  return s.changed.wait_for(hold, timeout, [&] { return s.receiving.count(&socket) != 0; });
}

}  // namespace kotu::fuzz

namespace kotu::net {

using fuzz::Shared;

bool StartSocketLibrary(SocketLibraryData&) { return true; }

bool IsOwnAddress(const Address6& address) {
  const std::uint8_t* b = address.bytes;
  static const std::uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0 || (std::memcmp(b, kZero, 15) == 0 && b[15] == 1)) return true;
  if (IsV4Mapped(b) && (b[12] == 127 || (b[12] | b[13] | b[14] | b[15]) == 0)) return true;
  for (const char* text : fuzz::STAND_IN_OWN_ADDRESSES) {
    Address6 own;
    if (ParseAddress(text, own) && std::memcmp(own.bytes, b, 16) == 0) return true;
  }
  return false;
}
void StopSocketLibrary() {}
LinkReach ReachOf(const Address6&) { return LinkReach::kKnown; }
std::vector<std::array<std::uint8_t, 16>> UnresolvedNeighbours() { return {}; }
// Ignores the port. An address in both lists, such as fe80::1, gets true here and from
// IsOwnAddress.
bool IsHeldBesideWildcard(const Address6& address, std::uint16_t) {
  for (const char* text : fuzz::STAND_IN_HELD_BESIDE) {
    Address6 held;
    if (ParseAddress(text, held) && std::memcmp(held.bytes, address.bytes, 16) == 0) return true;
  }
  return false;
}

UdpSocket::UdpSocket() = default;
UdpSocket::~UdpSocket() { Release(); }

bool UdpSocket::Open() {
  auto& s = Shared();
  std::lock_guard<std::mutex> hold(s.mutex);
  handle_.store(s.next_handle++, std::memory_order_release);
  return true;
}

// The stand-in always has IPv6.
bool UdpSocket::OpenV4() { return false; }

bool UdpSocket::SetV6Only(bool) { return IsOpen(); }
bool UdpSocket::SetBroadcast(bool) { return IsOpen(); }
bool UdpSocket::JoinGroup(const std::uint8_t*, std::uint32_t) { return IsOpen(); }
bool UdpSocket::Bind(const Address6&) { return IsOpen(); }
bool UdpSocket::SetReceiveBuffer(int) { return IsOpen(); }
// Nothing ever comes back to the stand-in's sends.
bool UdpSocket::ReportUnreachable() { return IsOpen(); }

int UdpSocket::ReceiveFrom(void*, std::size_t, Address6&) {
  auto& s = Shared();
  std::unique_lock<std::mutex> hold(s.mutex);
  s.receiving.insert(this);
  // Tells WaitUntilReceiving that this socket is now in the set. Other receivers woken by it find
  // their own flags unchanged and sleep on.
  s.changed.notify_all();
  // The flags are tested first, so a Wake or Stop that came before this call still ends it
  // immediately.
  s.changed.wait(hold, [this] { return stopped_.load(std::memory_order_acquire) || woken_.load(); });
  s.receiving.erase(this);
  // Stop wins over Wake. The exchange consumes the wake, so several Wake calls before a receive
  // returns yield a single kWoken.
  if (!stopped_.load(std::memory_order_acquire) && woken_.exchange(false)) return kWoken;
  return -1;
}

// The stand-in's group is always joined, so this is never called.
int UdpSocket::ReceiveFromWithin(void* buffer, std::size_t capacity, Address6& from, int) {
  return ReceiveFrom(buffer, capacity, from);
}

// Must be called without the shared mutex held, since Record locks it and it is not recursive. A
// stopped or closed socket records nothing and returns -1.
int UdpSocket::SendTo(const void* data, std::size_t length, const Address6& to) {
  if (stopped_.load(std::memory_order_acquire) || !IsOpen()) return -1;
  fuzz::Event e;
  e.kind = fuzz::Event::kSend;
  e.socket = this;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Copies the payload, so the caller may reuse its buffer once this returns.
  e.bytes.assign(bytes, bytes + length);
  e.to = to;
  fuzz::Record(std::move(e));
  return static_cast<int>(length);
}

// Nothing ever waits to be received here: the relay stays on one thread.
bool UdpSocket::HasQueued() const { return false; }
// Every stand-in copy is taken at once, and every remote is on the link.
bool UdpSocket::SendQueueOverHalf() const { return false; }

// One recorded send per copy, in order, as the real layer's batches leave.
std::size_t UdpSocket::SendToEach(const void* data, std::size_t length, const Address6* const* to, std::size_t count) {
  std::size_t sent = 0;
  // A failed copy does not end the loop. With three remotes and a Stop after the first send, one
  // event is recorded and the result is 1.
  for (std::size_t i = 0; i < count; ++i)
    if (SendTo(data, length, *to[i]) >= 0) ++sent;
  return sent;
}

void UdpSocket::Wake() {
  auto& s = Shared();
  std::lock_guard<std::mutex> hold(s.mutex);
  // Set under the mutex: otherwise the flag could change between a receiver's test and its sleep,
  // and the notification would be lost. Stop follows the same rule.
  woken_.store(true);
  s.changed.notify_all();
}

void UdpSocket::Stop() {
  auto& s = Shared();
  std::lock_guard<std::mutex> hold(s.mutex);
  stopped_.store(true, std::memory_order_release);
  s.changed.notify_all();
}

// Does not wake a receiver; only Stop or Wake ends a waiting ReceiveFrom, so a socket's receiver
// must have returned before the socket is destroyed.
void UdpSocket::Release() { handle_.store(kNoSocket, std::memory_order_release); }

bool LocalHostName(char* buffer, std::size_t size) {
  if (size == 0) return false;
  // A short buffer gets a cut, terminated name and the result is still true: size 5 gives "fuzz".
  std::snprintf(buffer, size, "%s", fuzz::STAND_IN_HOST_NAME);
  return true;
}
bool CanonicalName(const char*, std::string&) { return false; }
bool NameOfAddress(const std::uint8_t*, std::string&) { return false; }

}  // namespace kotu::net
