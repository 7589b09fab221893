// MIDI messages as winmm packs them into one 32-bit value ("short
// messages"): the status byte lowest, then the first and the second data
// byte.
#pragma once

#include <cstdint>
#include <optional>

#include "apps/hub/midi_text.h"

namespace kotu_hub {

// A message that arrived packed, with the data bytes it does not have as 0;
// nothing for the ones the hub does not read (clock F8, active sensing FE)
// and for a value whose low byte starts no message of its own.
std::optional<MidiMessage> UnpackShortMessage(std::uint32_t packed);

// A message to put out packed: a program change (data2 -1) has no second
// data byte. The bytes must be valid MIDI (status 80 to EF, data 00 to 7F).
std::uint32_t PackShortMessage(int status, int data1, int data2);

}  // namespace kotu_hub
