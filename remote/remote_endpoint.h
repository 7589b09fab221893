// The other end of the wire: a remote of a KoTU hub, for programs that join
// a hub's network (kotu-remote, test peers, a device's firmware on a PC).
//
//   DiscoverHubs     probes the local links and collects the hubs' answers
//   RemoteEndpoint   joins one hub, sends and receives its MIDI, leaves
//
// Only standard types cross this header (C++17 and later), so it can be
// used from any program that links the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/export.h"

namespace KoTUCLI {

// A hub as a remote reaches it: its address and its server port.
struct HubAddress {
  // "2001:db8::1", "fe80::1%eth0" (link-local, with the interface),
  // "192.0.2.1" (IPv4). Numeric addresses only; no name lookups.
  std::string host;
  std::uint16_t port = 1802;
};
inline bool operator==(const HubAddress& a, const HubAddress& b) { return a.host == b.host && a.port == b.port; }
inline bool operator!=(const HubAddress& a, const HubAddress& b) { return !(a == b); }

// Parses "HOST", "HOST:PORT" (IPv4), "[HOST]" and "[HOST]:PORT" (IPv6 with a
// port needs the brackets; without them the whole text is the address).
// Nothing on bad text, a port of 0 or one above 65535, or an unknown
// interface name. Runs on any thread.
KOTU_API std::optional<HubAddress> ParseHubAddress(const std::string& text);
// The inverse: "192.0.2.1:1802", "[fe80::1%eth0]:1803".
KOTU_API std::string HubAddressText(const HubAddress& hub);

struct DiscoveryOptions {
  // How long answers are collected after the probes went out.
  std::chrono::milliseconds wait{1000};
  // Return at the first answer instead of waiting the whole time.
  bool first_only = false;
  // The address whose port 1812 receives the answers ("::": all of them).
  std::string local_address = "::";
};

struct DiscoveryResult {
  std::vector<HubAddress> hubs;  // each answer once, in the order they came
  std::string error;             // why nothing could be probed; empty when probes went out
};

// Sends "PING/KoTU" to the all-nodes group ff02::1 on every interface that is
// up (and to each interface's IPv4 broadcast address, and to ::1 and
// 127.0.0.1), at each of the ports 1812 to 1821 that a hub's responder may
// hold, and collects the "PONG/KoTU:<port>" answers at port 1812 of
// `local_address`. A hub reached over several interfaces or over IPv6 and
// IPv4 answers once for each, and so appears once for each.
//
// Runs on the calling thread and returns within options.wait (plus the time
// the probes take to send). Fails (with `error` set and no hubs) when port
// 1812 of the local address is taken, as it is by a hub running on the same
// address: answers only ever come to port 1812.
KOTU_API DiscoveryResult DiscoverHubs(const DiscoveryOptions& options = {});

// The same probe sent to one machine only: "PING/KoTU" to `address` (numeric,
// as HubAddress::host) at each of the ports 1812 to 1821, answers collected
// as above. Whether a hub runs there, and at which server port, for a
// remote whose requests to join it go unanswered. Fails (with `error` set)
// on an address that is not numeric, and as DiscoverHubs.
KOTU_API DiscoveryResult ProbeHub(const std::string& address, const DiscoveryOptions& options = {});

// Where a RemoteEndpoint stands with its hub.
enum class RemoteState {
  Idle,          // not asked to connect, or left
  Connecting,    // "CONNECT/KoTU" sent, no "CONNECTED/HELOHOY" yet
  Connected,     // the hub accepted us
  Reconnecting,  // the hub said goodbye; trying to join it again
  HubLeft,       // the hub said goodbye and we were not asked to stay
  Unreachable,   // no answer to any of the connection attempts
  NotAnswering,  // connected, then silent: no answer to a probe; trying to join it again
};
// "idle", "connecting", "connected", "reconnecting", "hub left",
// "unreachable", "hub not answering".
KOTU_API const char* RemoteStateName(RemoteState state);

// What a RemoteEndpoint reports, on its connection thread, in order: each
// change of state (as the state callback has it), each request to join that
// went unanswered, and each round trip measured.
struct RemoteReport {
  enum class Kind {
    StateChanged,  // `state` is new
    Unanswered,    // a "CONNECT/KoTU" of this round of attempts got no answer in time
    RoundTrip,     // a "CONNECTED/HELOHOY" answered a probe of a joined hub: `round_trip` is new
  };
  Kind kind = Kind::StateChanged;
  RemoteState state = RemoteState::Idle;
  HubAddress hub;
  // Requests of this round of attempts (since the last move into
  // Connecting, Reconnecting or NotAnswering) that got no answer so far.
  int unanswered = 0;
  // The last round trip measured with this hub (RoundTrip()), if any.
  std::optional<std::chrono::microseconds> round_trip;
};

// A remote of one hub at a time.
//
// Owns one UDP socket, bound to port 1802 of its local address (the hub sends
// everything to port 1802 of the address a remote connected from, so there
// is one remote per address), and two threads:
//   the receive thread     takes every datagram, keeps only the hub's (its
//                          address and server port), answers the handshake
//                          and calls the MIDI callback;
//   the connection thread  sends "CONNECT/KoTU" until the hub answers
//                          (250 ms after the first, then doubling up to 2 s),
//                          probes a joined hub that has been silent for 10 s
//                          with another "CONNECT/KoTU" (a hub that is there
//                          answers "CONNECTED/HELOHOY"; one that does not
//                          within 2 s is not answering, and is joined again
//                          from the first attempt), and calls the state and
//                          report callbacks, in order.
// Each "CONNECTED/HELOHOY" that answers a request (the join, a rejoin, a
// probe) gives a round trip: from the last "CONNECT/KoTU" sent before it to
// its arrival.
// Not copyable, not movable. Every public function may run on any thread,
// also from inside a callback; the destructor too (it then leaves the thread
// it runs on to end by itself).
//
// Callbacks may be set and cleared at any time; each call uses one copy, is
// made with no lock held, and an exception it throws is caught and dropped.
class KOTU_API RemoteEndpoint {
 public:
  // The bytes of one data packet from the hub, whole as they arrived (1 to
  // 1500 bytes, first byte not 0). Runs on the receive thread; the bytes
  // are valid only during the call.
  using MidiCallback = std::function<void(const std::uint8_t* data, std::size_t size)>;
  // Runs on the connection thread, once per change of state.
  using StateCallback = std::function<void(RemoteState state, const HubAddress& hub)>;
  // Runs on the connection thread, for each report (RemoteReport); after
  // the state callback for a change of state.
  using ReportCallback = std::function<void(const RemoteReport& report)>;

  RemoteEndpoint();
  // Leaves the hub (as Leave), stops both threads and closes the socket.
  // Reports nothing more: once it has begun, only a callback already
  // running may still finish, and none is called after it returns (but when
  // it runs inside a callback, which then finishes after it).
  ~RemoteEndpoint();
  RemoteEndpoint(const RemoteEndpoint&) = delete;
  RemoteEndpoint& operator=(const RemoteEndpoint&) = delete;

  // Binds UDP port 1802 of `local_address` ("::" for every address of this
  // machine, IPv6 and IPv4) and starts the two threads. Returns an empty
  // string, or a sentence saying what went wrong: above all, that the port is
  // taken by another remote on the same address. Once only.
  std::string Open(const std::string& local_address = "::");

  // Starts joining `hub` (leaving the hub before, if any) and returns at
  // once; the state callback tells how it goes. With `stay_connected`, it
  // keeps trying until the hub answers and joins the hub again whenever the
  // hub says goodbye (after a restart, for example); without, it gives up
  // after six attempts (Unreachable) and stops at the hub's goodbye
  // (HubLeft). A joined hub that stops answering goes NotAnswering and is
  // asked again from the first attempt (without `stay_connected`, six times
  // at most, then Unreachable). False when the endpoint is not open or the host text is bad.
  // The first "CONNECTED/HELOHOY" from the hub's port is taken as the hub's
  // answer whichever of its addresses it comes from (a hub answers from the
  // address its system picks, not always the one it was named by); from
  // then on only that address at that port is heard.
  bool Connect(const HubAddress& hub, bool stay_connected = true);

  // Sends one data packet to the hub: 1 to 1500 bytes whose first byte is
  // not 0 (a first byte 0 would make it a control packet). False when not
  // connected, when the bytes are not a data packet, or when the send fails.
  bool Send(const std::uint8_t* data, std::size_t size);

  // Sends "DISCONNECT/KoTU" to the hub (when connected or connecting) and
  // goes Idle. Nothing when Idle already.
  void Leave();

  RemoteState State() const;
  // The hub of the last Connect, or an empty HubAddress.
  HubAddress Hub() const;
  // Waits until the state is `state`, at most `timeout`. True when it is.
  bool WaitFor(RemoteState state, std::chrono::milliseconds timeout) const;
  // The round trip of the last "CONNECT/KoTU" that the hub answered: the
  // join, a rejoin or a probe. Nothing until the first answer; kept across
  // goodbyes, forgotten by Connect.
  std::optional<std::chrono::microseconds> RoundTrip() const;

  // Asks for real-time scheduling (SCHED_FIFO at `priority`, 1 to 99) of
  // the receive thread, which carries the hub's MIDI to the callback, with
  // the calling thread's privileges; the endpoint never changes it unasked.
  // Only once Open has started the threads. Returns empty when granted;
  // otherwise changes nothing and returns the line that says why:
  // "Cannot get real-time scheduling (SCHED_FIFO, priority P, RLIMIT_RTPRIO
  // L): " and the reason ("The remote is not open." before Open).
  std::string RequestRealtimeScheduling(int priority);

  void SetMidiCallback(MidiCallback callback);
  void SetStateCallback(StateCallback callback);
  void SetReportCallback(ReportCallback callback);

 private:
  friend struct RemoteEndpointClock;  // the library's own tests' clock (not installed)
  struct KOTU_HIDDEN Impl;
  std::shared_ptr<Impl> impl_;  // shared with the two threads, which may outlive this object
};

}  // namespace KoTUCLI
