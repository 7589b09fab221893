/*
 * Cuts one buffer of raw MIDI bytes into whole messages with a small state machine whose state
 * lives in the reader between calls, and words the reason when it has to stop. Next goes on at the
 * byte after the last one it read and hands out either the assembly buffer or a single real-time
 * byte. A fault goes through Stop, which fills end_ and latches the reader. The caller therefore
 * loops until false, then hands End() and the same bytes to NotPutOutLine.
 */
#include "apps/hub/midi_stream.h"

#include <cstdio>

#include "apps/hub/midi_text.h"

namespace kotu_hub {

namespace {

constexpr int kExclusive = 0xF0, kEndOfExclusive = 0xF7;

bool IsRealTime(int byte) { return byte >= 0xF8; }
bool IsUndefined(int byte) { return byte == 0xF4 || byte == 0xF5 || byte == 0xF9 || byte == 0xFD; }

std::string Hex2(int byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(byte) & 0xFFu);
  return text;
}

}  // namespace

// Returns false so that Next can end with it directly. It leaves had, needs and breaker alone:
// where they apply, Next sets them before the call.
bool MidiStream::Stop(MidiStreamFault fault, std::size_t at, int status) {
  end_.fault = fault;
  end_.at = at;
  end_.status = status;
  stopped_ = true;
  return false;
}

bool MidiStream::Next(const std::uint8_t** message, std::size_t* size) {
  if (stopped_) return false;
  while (next_ < length_) {
    const std::size_t at = next_++;
    const int byte = bytes_[at];

    // Real-time stands on its own wherever it comes, and leaves the message
    // around it (and the running status) as they were.
    if (IsRealTime(byte) && !IsUndefined(byte)) {
      // Kept apart from message_, so that a half-built message survives: 90 3C F8 64 gives F8
      // first, then 90 3C 64.
      real_time_ = static_cast<std::uint8_t>(byte);
      *message = &real_time_;
      *size = 1;
      return true;
    }

    if (status_ == kExclusive) {
      // F9 and FD get here too, since the real-time test passes them by, and they break the
      // exclusive like other status bytes.
      if (byte != kEndOfExclusive && byte >= 0x80) {
        end_.breaker = byte;
        return Stop(MidiStreamFault::kStatusInExclusive, started_, kExclusive);
      }
      // Tested before the store, so F0 and F7 count too: a message of exactly kLongest bytes still
      // passes.
      if (size_ == kLongest) return Stop(MidiStreamFault::kExclusiveTooLong, started_, kExclusive);
      message_[size_++] = static_cast<std::uint8_t>(byte);
      if (byte != kEndOfExclusive) continue;
      status_ = 0;
      running_ = 0;  // system exclusive ends running status, as system common does
      *message = message_.data();
      *size = size_;
      return true;
    }

    if (byte < 0x80) {
      if (status_ == 0) {
        if (running_ == 0) return Stop(MidiStreamFault::kStrayDataByte, at, byte);
        // Running status: the omitted status byte is put back in front. In 90 3C 64 3E 64 the
        // second message comes out as 90 3E 64, and its start is index 3, its first data byte.
        status_ = running_;
        started_ = at;
        message_[0] = static_cast<std::uint8_t>(running_);
        size_ = 1;
      }
      message_[size_++] = static_cast<std::uint8_t>(byte);
      if (size_ < static_cast<std::size_t>(1 + DataBytes(status_))) continue;
      status_ = 0;
      *message = message_.data();
      *size = size_;
      return true;
    }

    // A status byte: it may not come inside another message.
    if (status_ != 0) {
      end_.had = static_cast<int>(size_) - 1;
      end_.needs = DataBytes(status_);
      end_.breaker = byte;
      return Stop(MidiStreamFault::kCutShort, started_, status_);
    }
    // Must follow the check above: F4 inside a half-built message is reported as cutting that
    // message short, not as undefined.
    if (IsUndefined(byte)) return Stop(MidiStreamFault::kUndefinedStatus, at, byte);
    if (byte == kEndOfExclusive) return Stop(MidiStreamFault::kStrayEndOfExclusive, at, byte);
    message_[0] = static_cast<std::uint8_t>(byte);
    size_ = 1;
    started_ = at;
    if (byte == kExclusive) {
      status_ = kExclusive;
      continue;
    }
    running_ = byte < 0xF0 ? byte : 0;  // system common ends running status
    if (DataBytes(byte) > 0) {
      status_ = byte;
      continue;
    }
    *message = message_.data();  // tune request
    *size = 1;
    return true;
  }

  // The bytes ran out inside a message. breaker is still -1 here, which NotPutOutLine words as the
  // datagram's end.
  if (status_ == kExclusive) return Stop(MidiStreamFault::kUnendedExclusive, started_, kExclusive);
  if (status_ != 0) {
    end_.had = static_cast<int>(size_) - 1;
    end_.needs = DataBytes(status_);
    return Stop(MidiStreamFault::kCutShort, started_, status_);
  }
  end_.at = length_;
  stopped_ = true;
  return false;
}

std::string NotPutOutLine(const std::string& from, const MidiStreamEnd& end, const std::uint8_t* bytes,
                          std::size_t length) {
  const std::string name = StatusName(end.status);
  const std::string by = end.breaker < 0 ? "the datagram's end" : Hex2(end.breaker);
  std::string why;
  switch (end.fault) {
    case MidiStreamFault::kNone:
      why = "nothing wrong";
      break;
    case MidiStreamFault::kStrayDataByte:
      why = "data byte " + Hex2(end.status) + " with no status byte before it";
      break;
    case MidiStreamFault::kCutShort:
      why = name + " cut short by " + by + ": " + std::to_string(end.had) + " of its " + std::to_string(end.needs) +
            " data byte" + (end.needs == 1 ? "" : "s");
      break;
    case MidiStreamFault::kUnendedExclusive:
      why = name + " with no end (F7) before the datagram's end";
      break;
    case MidiStreamFault::kStatusInExclusive:
      why = name + " broken off by " + by + " before its end (F7)";
      break;
    case MidiStreamFault::kStrayEndOfExclusive:
      why = std::string(StatusName(end.status)) + " with no system exclusive to end";
      break;
    case MidiStreamFault::kUndefinedStatus:
      why = "the undefined status byte " + Hex2(end.status);
      break;
    case MidiStreamFault::kExclusiveTooLong:
      why = name + " longer than " + std::to_string(MidiStream::kLongest) + " bytes";
      break;
  }
  constexpr std::size_t kShown = 16;
  // Stays 0 instead of wrapping around when `at` is not below length.
  const std::size_t rest = end.at < length ? length - end.at : 0;
  // `at` counts from 0 and the text from 1: at 3 with length 5 reads "byte 4 of 5".
  std::string line = "MIDI from " + from + " not put out from byte " + std::to_string(end.at + 1) + " of " +
                     std::to_string(length) + " (" + why +
                     "): " + HexBytes(bytes + end.at, rest < kShown ? rest : kShown);
  if (rest > kShown) line += " ...";
  return line;
}

}  // namespace kotu_hub
