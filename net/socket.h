// Our own small UDP socket layer: the socket library's start-up, the
// dual-stack socket the engine's two services use, and a receive that the
// engine's destruction can interrupt.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/address.h"

namespace kotu::net {

// The socket library's start-up record. Empty where the platform's sockets
// need no start-up (POSIX); holds the library's data where they do (Winsock).
struct SocketLibraryData {
  unsigned char storage[512] = {};
};

// Starts the socket library, requesting version 2.2. Returns false (with the
// C error code set) when it cannot be started. Always succeeds on POSIX.
bool StartSocketLibrary(SocketLibraryData& data);
// Stops what StartSocketLibrary started. Nothing to do on POSIX.
void StopSocketLibrary();

// True when a datagram sent to `address` would stay on this machine: a
// loopback or unspecified address, or one that the routing table delivers
// here (the system would send to it from that very address). Asks the
// system each time; sends nothing.
bool IsOwnAddress(const Address6& address);

// True when another socket of this machine holds `address` itself at `port`
// beside a socket bound to the unspecified address at that port (this
// server's): datagrams for the address at that port then go to that socket,
// not to the server. Only a system that lets a socket bind a specific address
// on a port another holds for every address (Windows does, for sockets of one
// user) can answer true; where the wildcard bind keeps every other socket off
// its port (Linux, and wine, which follows Linux there) it is always false.
// Asks the system each time with probe sockets; sends nothing.
bool IsHeldBesideWildcard(const Address6& address, std::uint16_t port);

// Native socket handle as an integer; kNoSocket when none.
using Handle = std::intptr_t;
inline constexpr Handle kNoSocket = -1;

// One UDP socket slot of the engine: the handle a worker thread creates, the
// options and operations the engine needs on it, and a stop that ends a
// receive blocked in another thread.
//
// Owns the handle (closed by Release or by the destructor); not copyable, not
// movable. Open/options/Bind/Receive run on the worker thread that owns the
// service; Send may run on any thread; Stop runs on the destroying thread.
//
// Stop is what the engine means by closing the socket: from then on no
// operation on the slot succeeds and a receive blocked in it, or any later
// one, returns -1 at once. That holds also for a socket that the worker only
// creates after Stop. The descriptor itself is released by Release() once the
// worker has been joined, so that no thread can ever use a descriptor number
// that the system has handed out again.
class UdpSocket {
 public:
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Creates an IPv6 UDP socket (AF_INET6, SOCK_DGRAM, protocol 0) into the
  // slot. Returns false, with the C error code set, when that fails.
  bool Open();
  // Creates an IPv4 UDP socket (AF_INET) instead, for a system that has no
  // IPv6 (Open fails there with EAFNOSUPPORT). The slot still speaks in
  // 28-byte records: it binds the unspecified address or an IPv4-mapped one,
  // receives from IPv4-mapped sources and sends to IPv4-mapped destinations
  // (any other fails with EAFNOSUPPORT); SetV6Only does nothing and
  // JoinGroup fails with EAFNOSUPPORT. Returns false, with the C error code
  // set, when that fails too.
  bool OpenV4();
  // True after OpenV4 (until the next Open).
  bool IsV4() const { return v4_.load(std::memory_order_acquire); }
  bool IsOpen() const { return handle_.load(std::memory_order_acquire) != kNoSocket; }

  // Each returns false with the C error code set on failure.
  bool SetV6Only(bool on);
  bool SetBroadcast(bool on);
  bool JoinGroup(const std::uint8_t group[16], std::uint32_t interface_index);
  bool Bind(const Address6& address);
  // Asks the system to report what becomes of this slot's datagrams: an
  // ICMP destination or port unreachable that comes back for one of them
  // then makes a receive return kUnreachable (below), once per report. On
  // Linux that is IPV6_RECVERR (and IP_RECVERR, for IPv4 destinations and
  // the IPv4 slot) with the error queue read when the wait reports POLLERR;
  // on Windows SIO_UDP_CONNRESET left on, with WSAECONNRESET taken as the
  // report. Either way a send or a receive that such a report fails on its
  // way is tried again, so the slot sends and receives what it would
  // without. False, with the C error code set, where the system cannot:
  // the slot then works as before. The worker thread that owns the slot,
  // before its first receive.
  bool ReportUnreachable();
  // Asks for a receive buffer of `bytes`: beyond the system's cap for
  // ordinary processes where the process may (CAP_NET_ADMIN on Linux),
  // else as far as the cap allows. False when neither is granted.
  bool SetReceiveBuffer(int bytes);

  // What a receive may return besides a datagram's length and -1; only a
  // slot that asked for them (Wake, ReportUnreachable) ever sees them.
  //   kWoken: Wake() was called since the last receive that returned it.
  //   kUnreachable: the system has reported that a datagram this slot sent
  //   found nobody there (an ICMP destination or port unreachable came
  //   back); `from` is where that datagram went (its address and port).
  static constexpr int kWoken = -4;
  static constexpr int kUnreachable = -5;

  // Receives one datagram of at most `capacity` bytes and its source address.
  // Returns its length; 0 for an empty datagram; -1 on failure, after Stop,
  // and for a datagram longer than `capacity` (dropped whole, never handed
  // out truncated); kWoken or kUnreachable (above). Blocks without polling
  // until one of these happens; interrupted system calls are resumed.
  int ReceiveFrom(void* buffer, std::size_t capacity, Address6& from);
  // The same, but waits at most `timeout_ms` milliseconds (0: only what is
  // already queued) for a datagram; when none comes, returns -1 with errno
  // ETIMEDOUT. For a caller that collects answers for a bounded time; the
  // hub's receive loops never use it.
  int ReceiveFromWithin(void* buffer, std::size_t capacity, Address6& from, int timeout_ms);

  // True when a datagram is waiting to be received, so that a receive now
  // would return at once: for a sender that wants to know whether it is
  // falling behind. One system call; any thread. False where the system
  // does not say (Windows here) and after Stop.
  bool HasQueued() const;

  // True when the datagrams this socket has sent and the system still holds
  // (not yet handed to the link: waiting for a link-layer address, say) take
  // more than half of its send buffer: sends soon wait for room. Two system
  // calls; any thread. False where the system does not say (Windows here)
  // and after Stop.
  bool SendQueueOverHalf() const;

  // Sends one datagram to `to`, passing the full 28-byte address length.
  // Returns the number of bytes sent or -1.
  int SendTo(const void* data, std::size_t length, const Address6& to);

  // At most this many copies go out in one system call of SendToEach.
  static constexpr std::size_t kSendBatch = 64;
  // Sends the same `length` bytes to each of the `count` addresses `to`
  // points at, in that order, as SendTo would one by one. A copy that cannot
  // be sent is skipped, as a failed SendTo is, and the copies after it still
  // go. Returns how many were sent. On Linux the copies go out with sendmmsg,
  // up to kSendBatch per call; elsewhere one send each. Allocates nothing;
  // the addresses must stay put until it returns. Any thread, as SendTo.
  std::size_t SendToEach(const void* data, std::size_t length, const Address6* const* to, std::size_t count);

  // Any thread. Makes the receive blocked in this slot return kWoken, or
  // the next receive if none is blocked; several calls before that receive
  // may give one kWoken. Costs a receive nothing while it is not called.
  void Wake();

  // Closes the socket as far as every user of the slot can tell (see above).
  void Stop();
  bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }

  // Releases the descriptor. Only once no other thread uses the slot.
  void Release();

 private:
  int Receive(void* buffer, std::size_t capacity, Address6& from, int timeout_ms);  // -1: no limit
#ifdef _WIN32
  bool OpenFamily(bool v4);  // Open's and OpenV4's common part
#endif
  // The platform's two halves of Receive. ReceiveQueued takes one datagram
  // from `h` if one is queued, without waiting: its length, -1 with the C
  // error code on failure, kInterrupted or kNothingQueued. WaitForDatagram
  // waits at most `wait_ms` milliseconds (-1: no limit) until a datagram may
  // be queued or Stop() is called; false, with the C error code, when the
  // wait itself fails.
  static constexpr int kInterrupted = -2;
  static constexpr int kNothingQueued = -3;
  // ReceiveQueued, with reports asked for: the receive failed because a
  // report is queued (the system fails one call with it); ReadReport then.
  static constexpr int kReportQueued = -6;
  int ReceiveQueued(Handle h, void* buffer, std::size_t capacity, Address6& from);
  // With reports asked for: takes one queued report without waiting.
  // kUnreachable with `about` (where the datagram went), kReportQueued for a
  // report of another kind (taken and dropped), kNothingQueued when none is
  // left, kInterrupted. Only where the system queues them apart (Linux);
  // elsewhere always kNothingQueued.
  int ReadReport(Handle h, Address6& about);
  // A send's error that a report queued since may have caused, where the
  // copy is worth sending again (reports asked for only).
  bool MayBeReport(int error) const;
  // How often a copy is sent again after such an error.
  static constexpr int kReportResends = 2;
  bool WaitForDatagram(Handle h, int wait_ms);
  std::atomic<bool> woken_{false};    // Wake() since the last kWoken
  std::atomic<bool> reports_{false};  // ReportUnreachable granted
  // The receiving thread's own: a report may be queued (the wait said
  // POLLERR, or a receive failed with one).
  bool report_pending_ = false;
  std::atomic<Handle> handle_{kNoSocket};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> v4_{false};  // set before the handle is published
  Handle wake_ = kNoSocket;      // platform wake-up handle, if the platform needs one
};

}  // namespace kotu::net
