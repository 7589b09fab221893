#include "apps/hub/win32/short_message.h"

namespace kotu_hub {

namespace {

// The data bytes that follow `status` in a message winmm hands in one piece.
int DataBytes(int status) {
  if (status < 0xF0) return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
  if (status == 0xF1 || status == 0xF3) return 1;
  if (status == 0xF2) return 2;
  return 0;
}

}  // namespace

std::optional<MidiMessage> UnpackShortMessage(std::uint32_t packed) {
  const int status = static_cast<int>(packed & 0xFF);
  if (status < 0x80 || status == 0xF8 || status == 0xFE) return std::nullopt;
  const int n = DataBytes(status);
  return MidiMessage{status, n > 0 ? static_cast<int>(packed >> 8 & 0x7F) : 0,
                     n > 1 ? static_cast<int>(packed >> 16 & 0x7F) : 0};
}

std::uint32_t PackShortMessage(int status, int data1, int data2) {
  const std::uint32_t second = data2 == -1 ? 0 : static_cast<std::uint32_t>(data2);
  return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(data1) << 8 | second << 16;
}

}  // namespace kotu_hub
