// MIDI messages written as text: one message a line, hex bytes, status first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kotu_hub {

// A MIDI message as the component takes it; data bytes a message does not
// have are 0.
struct MidiMessage {
  int status = 0, data1 = 0, data2 = 0;
  bool operator==(const MidiMessage&) const = default;
};

// Lines with nothing to send: empty, blank, or a comment starting with #.
bool IsBlankOrComment(std::string_view line);

// One line: hex bytes separated by blanks ("90 3C 64"), each one or two hex
// digits, the status byte first and exactly as many data bytes (00 to 7F) as
// the message has. Text from a # on is a comment; a carriage return counts
// as a blank. Returns the
// message, or nothing and the reason in `why` ("Note on (9n) needs 2 data
// bytes, not 1"). System exclusive and the undefined status bytes are
// refused; the other system messages are accepted.
std::optional<MidiMessage> ParseMidiLine(std::string_view line, std::string* why);

// How many data bytes the message that `status` starts has (0 to 2), or -1
// for a byte that starts no message of its own (system exclusive, data
// bytes, the undefined ones).
int DataBytes(int status);

// What a status byte starts, in words with its hex: "Note on (9n)",
// "System exclusive (F0)", "an undefined status byte".
const char* StatusName(int status);

// The message's bytes on the wire into `out`: the status byte and as many
// data bytes as it has. Returns their number, or 0 for a status that starts
// no message of its own.
std::size_t EncodeMessage(const MidiMessage& message, std::uint8_t out[3]);

// "90 3C 64": the bytes in upper-case hex, separated by blanks.
std::string HexBytes(const std::uint8_t* bytes, std::size_t n);

}  // namespace kotu_hub
