// The Winsock side of the socket layer on its own: address text as on Linux,
// the UDP slot's receive and stop contract, and the C error codes that its
// failures leave for the engine's error lines.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "engine/console.h"
#include "net/address.h"
#include "net/socket.h"
#include "net/win32/winsock_api.h"
#include "tests/loopback/support/loopback.h"

namespace kotu::net {
namespace {

using namespace std::chrono_literals;
using loopback::Bytes;
using loopback::Udp;

Address6 Addr(const std::string& text, std::uint16_t port = 0) {
  Address6 a;
  EXPECT_TRUE(ParseAddress(text, a)) << text;
  SetPort(a, port);
  return a;
}

// A port that nothing on loopback holds at the moment.
std::uint16_t FreePort() { return Udp::Bound("::", 0).LocalPort(); }

// A dual-stack slot bound to [::]:port, as the engine makes its sockets.
void OpenBound(UdpSocket& s, std::uint16_t port) {
  ASSERT_TRUE(s.Open()) << std::strerror(errno);
  ASSERT_TRUE(s.SetV6Only(false)) << std::strerror(errno);
  ASSERT_TRUE(s.Bind(Addr("::", port))) << std::strerror(errno);
}

TEST(AddressText, ReadsAsTheCLibraryOnLinuxWritesIt) {
  struct Case {
    const char* hex;  // the 16 address bytes
    const char* text;
  } cases[] = {
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000000000001", "::1"},
      {"00000000000000000000ffffc0a80114", "::ffff:192.168.1.20"},
      {"00000000000000000000ffff00000000", "::ffff:0.0.0.0"},
      {"fe800000000000001c2b3afffe4d5e6f", "fe80::1c2b:3aff:fe4d:5e6f"},
      {"20010db8000000000000000000000001", "2001:db8::1"},
      {"00010000000000010000000000000001", "1:0:0:1::1"},           // the longest zero run
      {"00010000000000010000000000010001", "1::1:0:0:1:1"},         // the first of two equal runs
      {"00000000000000000000000001020304", "::1.2.3.4"},            // IPv4-compatible
      {"00000000000000000000000000000002", "::2"},                  // but not ::0.0.0.2
      {"fe8000000000000000005efec0a80101", "fe80::5efe:c0a8:101"},  // ISATAP stays hex
      {"0000000000000000ffff000001020304", "::ffff:0:102:304"},     // IPv4-translated stays hex
      {"00000000000000000000000000ff0102", "::0.255.1.2"},
      {"00000000000000000000000100000000", "::1:0:0"},
      {"00010000000000000000000000000000", "1::"},
      {"00000001000000010000000100000001", "0:1:0:1:0:1:0:1"},  // single zero groups stay
      {"00010002000300040005000600070008", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    const Bytes b = loopback::Hex(c.hex);
    ASSERT_EQ(b.size(), 16u);
    char text[65];
    ASSERT_TRUE(FormatAddress(b.data(), text, sizeof text)) << c.text;
    EXPECT_STREQ(text, c.text);
  }
}

TEST(AddressText, FailsWhenTheBufferIsTooSmall) {
  const Bytes b = loopback::Hex("20010db8000000000000000000000001");  // "2001:db8::1", 11 characters
  char text[12];
  EXPECT_TRUE(FormatAddress(b.data(), text, 12));
  EXPECT_STREQ(text, "2001:db8::1");
  std::memset(text, '#', sizeof text);
  EXPECT_FALSE(FormatAddress(b.data(), text, 11));
  EXPECT_EQ(text[0], '#') << "nothing written";
}

TEST(AddressText, ParsingTakesDottedIPv4AsMapped) {
  Address6 a;
  ASSERT_TRUE(ParseAddress("127.0.0.2", a));
  EXPECT_TRUE(IsV4Mapped(a.bytes));
  EXPECT_EQ(a.family, Inet6Family());
  char text[65];
  ASSERT_TRUE(FormatAddress(a.bytes, text, sizeof text));
  EXPECT_STREQ(text, "::ffff:127.0.0.2");
  EXPECT_FALSE(ParseAddress("127.0.0.256", a));
  EXPECT_FALSE(ParseAddress("fe80::1::2", a));
}

class UdpSlot : public ::testing::Test {
 protected:
  loopback::SocketLibraryUser winsock;
};

TEST_F(UdpSlot, ReceivesWholeDatagramsAndFailsOnesLongerThanTheBuffer) {
  const std::uint16_t port = FreePort();
  UdpSocket s;
  ASSERT_NO_FATAL_FAILURE(OpenBound(s, port));
  Udp sender = Udp::Bound("127.0.0.2");
  const Bytes full(1500, 0x7E), oversize(1600, 0x55), empty, abc = loopback::ToBytes("abc");
  for (const Bytes* d : {&oversize, &full, &empty, &abc}) sender.SendTo("127.0.0.1", port, *d);

  std::uint8_t buffer[1501];
  Address6 from;
  errno = 0;
  EXPECT_EQ(s.ReceiveFrom(buffer, 1500, from), -1) << "a 1600-byte datagram is a failed receive";
  EXPECT_EQ(errno, EMSGSIZE);
  ASSERT_EQ(s.ReceiveFrom(buffer, 1500, from), 1500) << "the next one is whole";
  EXPECT_EQ(Bytes(buffer, buffer + 1500), full);
  EXPECT_EQ(s.ReceiveFrom(buffer, 1500, from), 0);
  ASSERT_EQ(s.ReceiveFrom(buffer, 1500, from), 3);
  EXPECT_EQ(Bytes(buffer, buffer + 3), abc);

  char text[65];
  ASSERT_TRUE(FormatAddress(from.bytes, text, sizeof text));
  EXPECT_STREQ(text, "::ffff:127.0.0.2") << "an IPv4 sender in mapped form";
  EXPECT_EQ(PortOf(from), sender.LocalPort());
  EXPECT_EQ(from.family, Inet6Family());

  // And back over IPv4 to the mapped address, as the engine answers.
  EXPECT_EQ(s.SendTo(abc.data(), abc.size(), from), 3);
  auto reply = sender.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, abc);
  EXPECT_EQ(reply->port, port);
}

TEST_F(UdpSlot, StopWakesABlockedReceiveAndFailsEveryLaterOperation) {
  const std::uint16_t port = FreePort();
  UdpSocket s;
  ASSERT_NO_FATAL_FAILURE(OpenBound(s, port));
  std::uint8_t buffer[1501];
  Address6 from;
  auto blocked = std::async(std::launch::async, [&] { return s.ReceiveFrom(buffer, 1500, from); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout) << "nothing to receive: it waits";

  const auto start = std::chrono::steady_clock::now();
  s.Stop();
  Udp sender = Udp::Bound("::1");
  if (blocked.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "Stop did not end the blocked receive";
    sender.SendTo("::1", port, loopback::ToBytes("wake"));  // so that the test can end
  }
  EXPECT_EQ(blocked.get(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A datagram queued after Stop is never handed out, and nothing is sent.
  sender.SendTo("::1", port, loopback::ToBytes("late"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.ReceiveFrom(buffer, 1500, from), -1);
  const Bytes ping = loopback::ToBytes("x");
  EXPECT_EQ(s.SendTo(ping.data(), ping.size(), Addr("::1", sender.LocalPort())), -1);
  EXPECT_FALSE(sender.Receive(300ms));
  EXPECT_TRUE(s.IsStopped());

  // The handle stays the slot's until Release; then the port is free again.
  EXPECT_TRUE(s.IsOpen());
  s.Release();
  EXPECT_FALSE(s.IsOpen());
  EXPECT_NO_THROW(Udp::Bound("::", port));
}

TEST_F(UdpSlot, ASocketOpenedAfterStopNeverReceivesAndReleaseClosesIt) {
  const std::uint16_t port = FreePort();
  UdpSocket s;
  s.Stop();
  ASSERT_NO_FATAL_FAILURE(OpenBound(s, port));
  std::uint8_t buffer[16];
  Address6 from;
  auto receive = std::async(std::launch::async, [&] { return s.ReceiveFrom(buffer, sizeof buffer, from); });
  ASSERT_EQ(receive.wait_for(5s), std::future_status::ready) << "a receive after Stop returns at once";
  EXPECT_EQ(receive.get(), -1);
  EXPECT_THROW(Udp::Bound("::", port), std::runtime_error) << "still bound until Release";
  s.Release();
  EXPECT_NO_THROW(Udp::Bound("::", port));
}

// The server's reports (ReportUnreachable): SIO_UDP_CONNRESET left on, a
// WSAECONNRESET taken as the report for the address it names, never as a
// failed receive, and the receive goes on. Windows gives the report for a
// datagram sent to a port nobody holds; wine (which leaves the ICMP to the
// Linux socket under it, without asking for it) gives none, so there the
// receive goes straight on to the next datagram. Either way nothing fails.
TEST_F(UdpSlot, AnUnreachablePortIsAReportNotAFailedReceive) {
  UdpSocket slot;
  const std::uint16_t port = FreePort();
  ASSERT_NO_FATAL_FAILURE(OpenBound(slot, port));
  ASSERT_TRUE(slot.ReportUnreachable()) << std::strerror(errno);
  const std::uint16_t closed = FreePort();
  const char ping[] = "\x90\x3c\x64";
  ASSERT_EQ(slot.SendTo(ping, 3, Addr("127.0.0.1", closed)), 3);
  std::this_thread::sleep_for(200ms);
  Udp peer = Udp::Bound("127.0.0.1");
  peer.SendTo("127.0.0.1", port, Bytes{0x80, 0x3C, 0x00});

  std::uint8_t buffer[16];
  Address6 from{};
  int n = slot.ReceiveFromWithin(buffer, sizeof buffer, from, 5000);
  if (n == UdpSocket::kUnreachable) {
    EXPECT_EQ(PortOf(from), closed) << "the report names where the datagram went";
    EXPECT_TRUE(IsV4Mapped(from.bytes));
    EXPECT_EQ(from.bytes[12], 127);
    n = slot.ReceiveFromWithin(buffer, sizeof buffer, from, 5000);
  }
  ASSERT_EQ(n, 3) << "the datagram after the report, whole";
  EXPECT_EQ(PortOf(from), peer.LocalPort());
  EXPECT_EQ(buffer[0], 0x80);
  // Sends go on as before.
  EXPECT_EQ(slot.SendTo(ping, 3, Addr("127.0.0.1", peer.LocalPort())), 3);
  EXPECT_TRUE(peer.Receive(5s).has_value());
}

// Wake: the receive it ends returns kWoken, once, and the next one waits
// for a datagram again.
TEST_F(UdpSlot, WakeEndsTheReceiveOnceWithItsOwnResult) {
  UdpSocket slot;
  const std::uint16_t port = FreePort();
  ASSERT_NO_FATAL_FAILURE(OpenBound(slot, port));
  std::uint8_t buffer[16];
  Address6 from{};
  auto woken = std::async(std::launch::async, [&] { return slot.ReceiveFrom(buffer, sizeof buffer, from); });
  std::this_thread::sleep_for(100ms);
  slot.Wake();
  ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.get(), UdpSocket::kWoken);
  EXPECT_EQ(slot.ReceiveFromWithin(buffer, sizeof buffer, from, 200), -1) << "woken once only";
  EXPECT_EQ(errno, ETIMEDOUT);
  slot.Wake();
  slot.Wake();
  EXPECT_EQ(slot.ReceiveFromWithin(buffer, sizeof buffer, from, 200), UdpSocket::kWoken);
  EXPECT_EQ(slot.ReceiveFromWithin(buffer, sizeof buffer, from, 200), -1) << "two wakes, one kWoken";
}

TEST(UdpSlotLibrary, OpenSocketsOutliveTheEnginesCleanup) {
  // No other user of the library here: the engine's start-up is the only
  // reference besides the sockets' own.
  SocketLibraryData data;
  ASSERT_TRUE(StartSocketLibrary(data));
  const std::uint16_t port = [] {
    loopback::SocketLibraryUser briefly;
    return FreePort();
  }();
  UdpSocket receiver, sender;
  ASSERT_NO_FATAL_FAILURE(OpenBound(receiver, port));
  ASSERT_TRUE(sender.Open());
  StopSocketLibrary();  // as the engine's destruction does, before it joins its workers

  const Bytes hello = loopback::ToBytes("hello");
  EXPECT_EQ(sender.SendTo(hello.data(), hello.size(), Addr("::1", port)), 5) << std::strerror(errno);
  std::uint8_t buffer[16];
  Address6 from;
  EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer, from), 5) << std::strerror(errno);
  receiver.Release();
  sender.Release();
}

TEST_F(UdpSlot, FailuresLeaveTheMatchingCError) {
  const std::uint16_t port = FreePort();
  Udp holder = Udp::Bound("::", port);
  UdpSocket s;
  ASSERT_TRUE(s.Open());
  ASSERT_TRUE(s.SetV6Only(false));
  ASSERT_TRUE(s.SetBroadcast(true));

  errno = 0;
  EXPECT_FALSE(s.Bind(Addr("::", port)));
  EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
  errno = 0;
  EXPECT_FALSE(s.Bind(Addr("2001:db8::1", FreePort()))) << "not an address of this machine";
  EXPECT_EQ(errno, EADDRNOTAVAIL) << std::strerror(errno);

  UdpSocket never_opened;
  errno = 0;
  EXPECT_FALSE(never_opened.SetV6Only(false));
  EXPECT_EQ(errno, EBADF);
  const std::uint8_t group[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(never_opened.JoinGroup(group, 0));
  EXPECT_FALSE(never_opened.Bind(Addr("::", port)));
}

TEST(SocketLibrary, StartUpFailuresReadAsCLibraryErrorLines) {
  // What the runtime says for a code it has no text for ("Unknown error").
  const std::string unknown = std::strerror(12345);
  for (int failure : {WSASYSNOTREADY, WSAVERNOTSUPPORTED, WSAEPROCLIM, WSAEINPROGRESS, WSAEFAULT}) {
    const int error = ErrnoFromStartupError(failure);
    const std::string text = std::strerror(error);
    EXPECT_NE(text, unknown) << "Winsock error " << failure << " became errno " << error;
    ::testing::internal::CaptureStderr();
    kotu_native::PrintErrorLine("Failed to initialize Winsock", error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to initialize Winsock: " + text + "\n");
  }
}

TEST(SocketLibrary, StartsVersion22AndStopsWhatItStarted) {
  SocketLibraryData first, second;
  ASSERT_TRUE(StartSocketLibrary(first));
  ASSERT_TRUE(StartSocketLibrary(second));
  // The record holds WSADATA; its first field is the version in use, 2.2.
  std::uint16_t version;
  std::memcpy(&version, first.storage, sizeof version);
  EXPECT_EQ(version, 0x0202);
  // One stop leaves the library running for the other start...
  StopSocketLibrary();
  SOCKET s = socket(AF_INET6, SOCK_DGRAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
  // ...and the second ends it.
  StopSocketLibrary();
  s = socket(AF_INET6, SOCK_DGRAM, 0);
  EXPECT_EQ(s, INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

}  // namespace
}  // namespace kotu::net
