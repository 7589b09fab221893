/*
 * Turns typed hex into checked MIDI messages, and messages back into bytes and hex. One table,
 * KindOf, decides the name and the number of data bytes for a status byte; ParseMidiLine,
 * StatusName, DataBytes and, through it, EncodeMessage draw on it, so a message the parser accepts
 * is one the encoder can write. Nothing is kept between calls, and the parser writes its reason to
 * the caller's string only when it refuses a line.
 */
#include "apps/hub/midi_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kotu_hub {

namespace {

constexpr std::string_view kBlanks = " \t\r";

struct Kind {
  const char* name;
  int data_bytes;  // -1: cannot be sent as one message
};

// What a status byte starts.
Kind KindOf(int status) {
  // The low four bits hold the channel, so 90 to 9F all land in case 0x9. F0 to FF match no case
  // here and go on to the second switch.
  switch (status >> 4) {
    case 0x8:
      return {"Note off (8n)", 2};
    case 0x9:
      return {"Note on (9n)", 2};
    case 0xA:
      return {"Polyphonic aftertouch (An)", 2};
    case 0xB:
      return {"Control Change (Bn)", 2};
    case 0xC:
      return {"Program Change (Cn)", 1};
    case 0xD:
      return {"Channel pressure (Dn)", 1};
    case 0xE:
      return {"Pitch Bend (En)", 2};
  }
  switch (status) {
    case 0xF0:
      return {"System exclusive (F0)", -1};
    case 0xF1:
      return {"MTC quarter frame (F1)", 1};
    case 0xF2:
      return {"Song position (F2)", 2};
    case 0xF3:
      return {"Song select (F3)", 1};
    case 0xF6:
      return {"Tune request (F6)", 0};
    case 0xF7:
      return {"End of exclusive (F7)", -1};
    case 0xF8:
      return {"Timing clock (F8)", 0};
    case 0xFA:
      return {"Start (FA)", 0};
    case 0xFB:
      return {"Continue (FB)", 0};
    case 0xFC:
      return {"Stop (FC)", 0};
    case 0xFE:
      return {"Active sensing (FE)", 0};
    case 0xFF:
      return {"Reset (FF)", 0};
  }
  return {"an undefined status byte", -1};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Hex2(int byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(byte) & 0xFFu);
  return text;
}

}  // namespace

bool IsBlankOrComment(std::string_view line) {
  const std::size_t first = line.find_first_not_of(kBlanks);
  return first == std::string_view::npos || line[first] == '#';
}

std::optional<MidiMessage> ParseMidiLine(std::string_view line, std::string* why) {
  // Without a # find gives npos, and substr then keeps the whole line.
  line = line.substr(0, line.find('#'));
  std::vector<int> bytes;
  std::size_t i = 0;
  while ((i = line.find_first_not_of(kBlanks, i)) != std::string_view::npos) {
    // After the last token find_first_of gives npos, which min turns into the line's end.
    const std::size_t end = std::min(line.find_first_of(kBlanks, i), line.size());
    const std::string_view token = line.substr(i, end - i);
    i = end;
    const int high = HexDigit(token[0]);
    // A one-digit token sets low to 0 just to pass the test below; its value is high alone. "7"
    // gives 7, "90" gives 9 * 16 + 0 = 144.
    const int low = token.size() == 2 ? HexDigit(token[1]) : 0;
    if (token.size() > 2 || high < 0 || low < 0) {
      *why = "'" + std::string(token) + "' is not a hex byte";
      return std::nullopt;
    }
    bytes.push_back(token.size() == 2 ? high * 16 + low : high);
  }
  if (bytes.empty()) {
    *why = "no bytes";
    return std::nullopt;
  }
  if (bytes[0] < 0x80) {
    *why = "the first byte must be a status byte (80 to FF), not " + Hex2(bytes[0]);
    return std::nullopt;
  }
  const Kind kind = KindOf(bytes[0]);
  if (kind.data_bytes < 0) {
    *why = std::string(kind.name) + " cannot be sent as one message";
    return std::nullopt;
  }
  // Values are checked before the count, so "90 90" is refused for its data byte 90, not for
  // having one data byte too few.
  for (std::size_t k = 1; k < bytes.size(); ++k) {
    if (bytes[k] > 0x7F) {
      *why = "data bytes are 00 to 7F, not " + Hex2(bytes[k]);
      return std::nullopt;
    }
  }
  const int data = static_cast<int>(bytes.size()) - 1;
  if (data != kind.data_bytes) {
    *why = std::string(kind.name) + " needs " + std::to_string(kind.data_bytes) + " data byte" +
           (kind.data_bytes == 1 ? "" : "s") + ", not " + std::to_string(data);
    return std::nullopt;
  }
  MidiMessage message;
  message.status = bytes[0];
  if (data >= 1) message.data1 = bytes[1];
  if (data >= 2) message.data2 = bytes[2];
  return message;
}

const char* StatusName(int status) { return KindOf(status).name; }

int DataBytes(int status) { return status < 0x80 || status > 0xFF ? -1 : KindOf(status).data_bytes; }

std::size_t EncodeMessage(const MidiMessage& message, std::uint8_t out[3]) {
  const int data = DataBytes(message.status);
  if (data < 0) return 0;
  // Writes three bytes whatever the length, so `out` needs room for all of them. For F6 the result
  // is 1, and out[1] and out[2] are not part of the message.
  out[0] = static_cast<std::uint8_t>(message.status);
  out[1] = static_cast<std::uint8_t>(message.data1);
  out[2] = static_cast<std::uint8_t>(message.data2);
  return static_cast<std::size_t>(1 + data);
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t n) {
  std::string text;
  // Room for a blank, two digits and the closing zero.
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    text += b;
  }
  return text;
}

}  // namespace kotu_hub
