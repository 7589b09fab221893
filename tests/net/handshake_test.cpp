// The connection handshake: who gets registered, what each control packet
// does, and which lines the server prints for it.
#include <gtest/gtest.h>

#include "tests/support/hub_test.h"

namespace kotu::testing {
namespace {

using HandshakeTest = HubTest;

// Each test starts an engine, sends control packets from one or two remotes, and checks both what
// comes back on the wire and what the server printed. The server works on its own thread, so a
// test waits for a reply or a console line that proves a packet was handled before it asserts
// counts or silence. Connect performs a complete handshake for tests that need a registered remote
// as their starting point.
TEST_F(HandshakeTest, ConnectRegistersTheRemoteAndIsAnsweredAtPort1802) {
  StartEngine();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_TRUE(console->WaitForText("New remote: "));
  const auto lines = ServerLines(console->OutLines());
  // The 13 bytes are the 12 characters of CONNECT/KoTU and the zero byte that Control puts in
  // front. Comparing the whole list also catches an extra, missing or reordered line.
  const std::vector<std::string> expected = {
      "Starting server thread...",
      "Successfully bound UDP server port 1802.",
      "Received 13 bytes.",
      "Control packet: CONNECT/KoTU",
      "New remote: 2001:db8::16/" + std::to_string(a.tx_port) + " !",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(console->Err(), "");
}

TEST_F(HandshakeTest, IPv4RemoteIsRegisteredInMappedFormAndAnsweredOverIPv4) {
  StartEngine();
  Remote a = MakeRemote();
  a.Send(Control("CONNECT/KoTU"), NetLab::kHubV4);
  auto reply = a.rx.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
  EXPECT_EQ(reply->from, "::ffff:169.254.0.1");
  EXPECT_EQ(reply->port, 1802);
  EXPECT_TRUE(console->WaitForLine("New remote: ::ffff:169.254.0.16/" + std::to_string(a.tx_port) + " !"));
}

TEST_F(HandshakeTest, ReconnectFromAnotherSourcePortIsAnsweredAtTheStoredAddress) {
  StartEngine();
  Remote a = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  // Same host, other source port. A remote is recognised by its address alone, so this counts as a
  // reconnect, and the answer still goes to the socket that A receives on.
  Udp from555 = lab->Socket(*a.host, 555);
  from555.SendTo(NetLab::kHubV6, 1802, Control("CONNECT/KoTU"));
  auto reply = a.rx.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, Control("CONNECTED/HELOHOY"));
  EXPECT_EQ(reply->port, 1802);
  EXPECT_FALSE(from555.Receive(std::chrono::milliseconds(200))) << "nothing goes to the source port";
  EXPECT_TRUE(console->WaitForLine("Existing remote 2001:db8::16/555 reconnecting."));
  EXPECT_EQ(console->CountLine("New remote: 2001:db8::16/" + std::to_string(a.tx_port) + " !"), 1);
}

TEST_F(HandshakeTest, UnregisteredSendersGetNothingButConnect) {
  StartEngine();
  Remote a = MakeRemote();
  // Each entry misses the accepted packet in one respect. The explicit length 13 keeps the
  // terminator in the string, which a plain literal would lose; with the leading zero byte that
  // makes 14.
  const Bytes unaccepted[] = {
      Control("CONNECT/KoT"),                      // 12 bytes
      Control(std::string("CONNECT/KoTU\0", 13)),  // 14 bytes, with a terminator
      Control("CONNECT/KoTUX"),                    // 14 bytes
      Control("DISCONNECT/KoTU"),                  // a goodbye from a stranger
      Hex("90 3C 64"),                             // MIDI from a stranger
      ToBytes("CONNECT/KoTU"),                     // no leading zero byte
  };
  for (const auto& datagram : unaccepted) a.Send(datagram);
  // One such line is due for each of the six datagrams, so after the sixth all of them have been
  // handled and the checks below see the final state.
  ASSERT_TRUE(console->WaitForLine("Unknown source without proper connection request.", 6));
  EXPECT_TRUE(a.rx.Drain().empty());
  // Whole lines are counted; otherwise the two longer texts would be counted here as well.
  EXPECT_EQ(console->CountLine("Control packet: CONNECT/KoT"), 1);
  EXPECT_EQ(console->CountLine("Control packet: CONNECT/KoTU"), 1) << "printed up to the terminator";
  EXPECT_EQ(console->CountLine("Control packet: CONNECT/KoTUX"), 1);
  EXPECT_EQ(console->Out().find("New remote"), std::string::npos);
}

TEST_F(HandshakeTest, DisconnectNeedsTheExactPacket) {
  StartEngine();
  // B is the observer: whether A's MIDI reaches it shows if A is registered.
  Remote a = MakeRemote(), b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  ASSERT_NO_FATAL_FAILURE(Connect(b));

  // Near misses from a known remote are dropped: A stays registered.
  a.Send(Control("DISCONNECT/KoTU!"));  // 17 bytes
  // This has the length of the real goodbye, 15 characters and the zero byte, so a check of length
  // alone would wrongly accept it.
  a.Send(Control("DISCONNECT/KoTx"));   // 16 bytes, other text
  a.Send(Control("HELLO"));
  a.Send(Hex("90 3C 64"));
  // Had one of the three control packets been relayed, it would arrive here first and the
  // comparison with the MIDI bytes would fail.
  auto relayed = b.rx.Receive();
  ASSERT_TRUE(relayed) << "A is still registered";
  EXPECT_EQ(relayed->data, Hex("90 3C 64"));

  a.Send(Control("DISCONNECT/KoTU"));
  ASSERT_TRUE(console->WaitForLine("2001:db8::16/" + std::to_string(a.tx_port) + " disconnecting."));
  a.Send(Hex("90 3C 64"));
  // This line proves that the server has already handled the MIDI packet, so the silence at B
  // means it was refused, not that it is late.
  ASSERT_TRUE(console->WaitForLine("Unknown source without proper connection request."));
  EXPECT_FALSE(b.rx.Receive(std::chrono::milliseconds(200))) << "A's MIDI is no longer relayed";

  // Forgotten, A can join again.
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  EXPECT_EQ(console->CountLine("New remote: 2001:db8::16/" + std::to_string(a.tx_port) + " !"), 2);
  EXPECT_EQ(console->CountLine("Control packet: DISCONNECT/KoTU!"), 1);
}

}  // namespace
}  // namespace kotu::testing
