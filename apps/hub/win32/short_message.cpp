/*
 * Unpacks and packs by shifts and masks alone, keeping no state.
 */
#include "apps/hub/win32/short_message.h"

namespace kotu_hub {

std::optional<MidiMessage> UnpackShortMessage(std::uint32_t packed) {
  const int status = static_cast<int>(packed & 0xFF);
  const int n = DataBytes(status);
  if (n < 0 || status == 0xF8 || status == 0xFE) return std::nullopt;
  // With n at 2, 0x643C90 gives status 0x90, data 0x3C and 0x64.
  return MidiMessage{status, n > 0 ? static_cast<int>(packed >> 8 & 0x7F) : 0,
                     n > 1 ? static_cast<int>(packed >> 16 & 0x7F) : 0};
}

std::uint32_t PackShortMessage(int status, int data1, int data2) {
  // Cast and shifted as it is, -1 would set all the upper 16 bits.
  const std::uint32_t second = data2 == -1 ? 0 : static_cast<std::uint32_t>(data2);
  return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(data1) << 8 | second << 16;
}

}  // namespace kotu_hub
