/*
 * Turns connection states, addresses and timings into the remote's one-line texts, and picks a
 * MIDI channel message out of raw datagram bytes. The functions share no state: each result
 * depends on the arguments alone, and addresses in sentences go through HubAddressText, while the
 * list line prints host and port as separate fields.
 */
#include "apps/remote/remote_text.h"

#include <cstdio>

namespace kotu_remote {

using KoTUCLI::RemoteState;

std::string StatusText(RemoteState state, const KoTUCLI::HubAddress& hub) {
  const std::string at = KoTUCLI::HubAddressText(hub);
  switch (state) {
    case RemoteState::Idle:
      return "Not connected";
    case RemoteState::Connecting:
      return "Connecting to " + at;
    case RemoteState::Connected:
      return "Connected to " + at;
    case RemoteState::Reconnecting:
      return "Hub " + at + " said goodbye; reconnecting";
    case RemoteState::HubLeft:
      return "Hub " + at + " said goodbye";
    case RemoteState::Unreachable:
      return "No answer from " + at;
    case RemoteState::NotAnswering:
      return "Hub " + at + " not answering; reconnecting";
  }
  // Reached only by a value outside the cases above, which then shows the bare address.
  return at;
}

// The limits sit where rounding would add a digit: 9994 us gives 999 hundredths, "9.99", while
// 9995 us moves on to tenths and gives "10.0". Likewise 99949 us gives "99.9" and 99950 us gives
// "100".
std::string RoundTripText(std::chrono::microseconds round_trip) {
  // A negative time is shown as zero.
  const long long us = round_trip.count() < 0 ? 0 : round_trip.count();
  char text[48];
  // Rounded to what is shown, in integers (no locale, no binary fractions).
  if (us < 9995) {
    const long long hundredths = (us + 5) / 10;
    std::snprintf(text, sizeof text, "round trip %lld.%02lld ms", hundredths / 100, hundredths % 100);
  } else if (us < 99950) {
    const long long tenths = (us + 50) / 100;
    std::snprintf(text, sizeof text, "round trip %lld.%lld ms", tenths / 10, tenths % 10);
  } else {
    std::snprintf(text, sizeof text, "round trip %lld ms", (us + 500) / 1000);
  }
  return text;
}

std::string NotAdmittedText(const KoTUCLI::HubAddress& hub, int requests) {
  return KoTUCLI::HubAddressText(hub) + " answers discovery but not the " + std::to_string(requests) +
         " requests to join it: the hub is there but does not answer this address (it may not admit it: "
         "kotu-hub's --allow, --max-remotes)";
}

std::string HubListLine(const KoTUCLI::HubAddress& hub, const std::string& name) {
  return hub.host + " " + std::to_string(hub.port) + (name.empty() ? "" : " " + name);
}

std::optional<kotu_hub::MidiMessage> FirstChannelMessage(const std::uint8_t* data, std::size_t n) {
  if (n == 0 || data[0] < 0x80 || data[0] > 0xEF) return std::nullopt;
  const int data_bytes = kotu_hub::DataBytes(data[0]);
  // Checked before the loop reads the data bytes; bytes after the first message are ignored.
  if (n < static_cast<std::size_t>(1 + data_bytes)) return std::nullopt;
  for (int i = 1; i <= data_bytes; ++i)
    if (data[i] > 0x7F) return std::nullopt;
  kotu_hub::MidiMessage m;
  m.status = data[0];
  m.data1 = data[1];
  // C0 05 gives data1 5 and data2 -1.
  m.data2 = data_bytes == 2 ? data[2] : -1;
  return m;
}

}  // namespace kotu_remote
