// Whole MIDI messages out of a stream of raw MIDI bytes: one datagram's
// worth, as a remote sends it (several messages, running status, system
// exclusive, real-time bytes between and inside other messages).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kotu_hub {

// Why a stream stopped being valid MIDI.
enum class MidiStreamFault {
  kNone,                 // every byte was part of a whole message
  kStrayDataByte,        // a data byte (00 to 7F) with no status to run on
  kCutShort,             // a message ended (by a status byte, or the stream's end) before its data bytes
  kUnendedExclusive,     // system exclusive that the stream's end cut off before its F7
  kStatusInExclusive,    // a status byte other than F7 and real-time inside system exclusive
  kStrayEndOfExclusive,  // F7 with no system exclusive to end
  kUndefinedStatus,      // F4, F5, F9 or FD
  kExclusiveTooLong,     // system exclusive longer than MidiStream::kLongest bytes
};

// Where and why a stream stopped being valid MIDI.
struct MidiStreamEnd {
  MidiStreamFault fault = MidiStreamFault::kNone;
  // The first byte not put out: the start of the message that could not be
  // completed, or the offending byte itself; the stream's length when the
  // whole stream was valid. Real-time bytes inside an unfinished message
  // stand on their own and have been put out all the same.
  std::size_t at = 0;
  int status = 0;    // the message's status byte (kCutShort, the two exclusive faults), or the offending byte
  int had = 0;       // kCutShort: the data bytes the message had
  int needs = 0;     // kCutShort: the data bytes it needs
  int breaker = -1;  // kCutShort, kStatusInExclusive: the status byte that ended it (-1: the stream's end)
};

// Reads the messages of `length` bytes at `bytes`, one at a time, in the
// order the receiving end must see them: channel messages with their status
// byte (also those that came in running status), system common messages,
// system exclusive from F0 to F7 as one message, and each real-time byte
// (F8, FA to FC, FE, FF) as a message of its own, where it came, also inside
// another message. Running status holds within the stream only: a stream
// that starts with a data byte is not valid MIDI. It stops at the first byte
// where the stream stops being valid MIDI (or at the start of a message the
// stream ends inside); End() then says where and why. Allocates nothing; a
// message's bytes are valid until the next call of Next. The bytes must
// outlive the reader. Not thread-safe: one thread reads one stream.
class MidiStream {
 public:
  // The longest system exclusive message it puts together: one datagram.
  static constexpr std::size_t kLongest = 1500;

  MidiStream(const std::uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}
  MidiStream(const MidiStream&) = delete;
  MidiStream& operator=(const MidiStream&) = delete;

  // The next whole message into `*message` and `*size`; false once there is
  // none (the stream's end, or where it stopped being valid MIDI).
  bool Next(const std::uint8_t** message, std::size_t* size);

  // Once Next has returned false: where the stream stopped, and why.
  const MidiStreamEnd& End() const { return end_; }

 private:
  bool Stop(MidiStreamFault fault, std::size_t at, int status);

  const std::uint8_t* const bytes_;
  const std::size_t length_;
  std::size_t next_ = 0;  // the next byte to read
  int running_ = 0;       // the running channel status, 0 for none
  // The message being put together: its status (0: none), where it started,
  // and its bytes so far (the status byte first).
  int status_ = 0;
  std::size_t started_ = 0;
  std::size_t size_ = 0;
  std::array<std::uint8_t, kLongest> message_{};
  std::uint8_t real_time_ = 0;
  bool stopped_ = false;
  MidiStreamEnd end_;
};

// The line that says what of a stream was not put out, and why, with the
// bytes from there (the first 16 of them, then " ..."), without the
// program's name: "MIDI from 2001:db8::16 not put out from byte 4 of 5
// (Note on (9n) cut short by the datagram's end: 1 of its 2 data bytes): 40
// 64". `from` names the sender; `end` is the reader's End(), which must say
// why (not kNone).
std::string NotPutOutLine(const std::string& from, const MidiStreamEnd& end, const std::uint8_t* bytes,
                          std::size_t length);

}  // namespace kotu_hub
