// Byte streams (one datagram each) into the whole messages the output port
// gets, and the line that says where a stream stopped being valid MIDI.
#include "apps/hub/midi_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "apps/hub/midi_text.h"

namespace kotu_hub {
namespace {

// Splits on whitespace and reads each token in base 16, so "90 3C 64" becomes the bytes 0x90, 0x3C
// and 0x64. A token with no hex number at its start makes std::stoi throw, and a value above FF
// loses its high bits in the cast, so the tables must keep to two-digit pairs.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  std::istringstream in(hex);
  for (std::string b; in >> b;) out.push_back(static_cast<std::uint8_t>(std::stoi(b, nullptr, 16)));
  return out;
}

// One row of the table below. The rows are filled by position, so a new or moved field changes
// what every row means. The name also becomes part of the test's name, so it must be unique and
// hold nothing but letters, digits and underscores.
struct StreamCase {
  std::string name;
  std::string stream;                 // hex
  std::vector<std::string> messages;  // what comes out, in order
  std::string line;                   // the line for the rest; empty: the whole stream was valid
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// StreamCase. Without it a failing case would be shown as a dump of the object's raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name << ": " << c.stream; }

class MidiStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(MidiStreamTest, MessagesAndWhereItStopped) {
  const StreamCase& c = GetParam();
  const std::vector<std::uint8_t> bytes = Bytes(c.stream);
  // The vector has a name because it is needed again after the reader is done: its size is checked
  // against where the stream ended, and the line quotes the rest from it.
  MidiStream stream(bytes.data(), bytes.size());
  std::vector<std::string> got;
  const std::uint8_t* message = nullptr;
  std::size_t size = 0;
  while (stream.Next(&message, &size)) got.push_back(HexBytes(message, size));
  // Count, order and bytes must all match. Running status is expected written out, so 90 3C 64 40
  // 64 gives 90 3C 64 and then 90 40 64. A real-time byte comes out ahead of the message it
  // interrupts: 90 F8 3C FE 64 gives F8, FE, 90 3C 64.
  EXPECT_EQ(got, c.messages);
  // The loop has already seen one false; a second call must give false too, whether the stream ran
  // out or broke. The end is read after this extra call, so the call must not disturb it either.
  EXPECT_FALSE(stream.Next(&message, &size)) << "nothing after the end";
  const MidiStreamEnd& end = stream.End();
  if (c.line.empty()) {
    EXPECT_EQ(end.fault, MidiStreamFault::kNone);
    // The position is an offset from zero, so being equal to the size means that every byte was
    // used.
    EXPECT_EQ(end.at, bytes.size());
  } else {
    EXPECT_NE(end.fault, MidiStreamFault::kNone);
    // The line counts bytes from one, the offset from zero: in 90 3C 64 40 the offset is 3 and the
    // line says byte 4 of 4. The position is where the unfinished message starts, not the byte
    // that broke it, so 90 3C 80 3C 00 is reported from byte 1 although 80 is what cut it short.
    EXPECT_EQ(NotPutOutLine("2001:db8::16", end, bytes.data(), bytes.size()), c.line);
  }
}

// Some rows differ only in what happens to running status: F8 leaves it in force, while F6 or a
// whole system exclusive clears it, so the next data byte is a fault. An undefined status byte is
// a fault of its own between messages, but inside one it is reported as cutting that message
// short. The last row has 18 bytes left over, of which the line shows 16 and then three dots.
INSTANTIATE_TEST_SUITE_P(
    Kotu, MidiStreamTest,
    ::testing::Values(
        StreamCase{"Empty", "", {}, ""}, StreamCase{"OneNoteOn", "90 3C 64", {"90 3C 64"}, ""},
        StreamCase{"ChordOfThree", "90 3C 64 90 40 64 90 43 64", {"90 3C 64", "90 40 64", "90 43 64"}, ""},
        StreamCase{"ChordInRunningStatus", "90 3C 64 40 64 43 64", {"90 3C 64", "90 40 64", "90 43 64"}, ""},
        StreamCase{"RunningStatusOfOneDataByte", "C2 05 06 D0 40 41", {"C2 05", "C2 06", "D0 40", "D0 41"}, ""},
        StreamCase{"EveryChannelType",
                   "80 3C 00 A1 3C 10 B2 07 64 C3 05 D4 20 E5 00 40",
                   {"80 3C 00", "A1 3C 10", "B2 07 64", "C3 05", "D4 20", "E5 00 40"},
                   ""},
        StreamCase{"RealTimeBetweenMessages", "F8 90 3C 64 FA F8", {"F8", "90 3C 64", "FA", "F8"}, ""},
        StreamCase{"RealTimeInsideAMessage", "90 F8 3C FE 64", {"F8", "FE", "90 3C 64"}, ""},
        StreamCase{"RealTimeKeepsRunningStatus", "90 3C 64 F8 40 64", {"90 3C 64", "F8", "90 40 64"}, ""},
        StreamCase{"EveryRealTimeByte", "F8 FA FB FC FE FF", {"F8", "FA", "FB", "FC", "FE", "FF"}, ""},
        StreamCase{"SystemExclusiveWhole", "F0 7D 01 02 03 F7", {"F0 7D 01 02 03 F7"}, ""},
        StreamCase{"SystemExclusiveWithRealTimeInside", "F0 7D F8 01 FE 02 F7", {"F8", "FE", "F0 7D 01 02 F7"}, ""},
        StreamCase{"SystemExclusiveBetweenNotes",
                   "90 3C 64 F0 7D 01 F7 80 3C 00",
                   {"90 3C 64", "F0 7D 01 F7", "80 3C 00"},
                   ""},
        StreamCase{"EmptySystemExclusive", "F0 F7", {"F0 F7"}, ""},
        StreamCase{"SystemCommon", "F1 23 F2 01 02 F3 05 F6", {"F1 23", "F2 01 02", "F3 05", "F6"}, ""},
        // What is not valid MIDI: everything before it comes out, the
        // rest is said.
        StreamCase{"LeadingDataByte",
                   "3C 64",
                   {},
                   "MIDI from 2001:db8::16 not put out from byte 1 of 2 (data byte 3C with no status byte before "
                   "it): 3C 64"},
        StreamCase{"DataByteAfterSystemCommon",
                   "90 3C 64 F6 40 64",
                   {"90 3C 64", "F6"},
                   "MIDI from 2001:db8::16 not put out from byte 5 of 6 (data byte 40 with no status byte before "
                   "it): 40 64"},
        StreamCase{"DataByteAfterSystemExclusive",
                   "B0 07 64 F0 01 F7 08 64",
                   {"B0 07 64", "F0 01 F7"},
                   "MIDI from 2001:db8::16 not put out from byte 7 of 8 (data byte 08 with no status byte before "
                   "it): 08 64"},
        StreamCase{"TruncatedAtTheEnd",
                   "90 3C 64 40",
                   {"90 3C 64"},
                   "MIDI from 2001:db8::16 not put out from byte 4 of 4 (Note on (9n) cut short by the datagram's "
                   "end: 1 of its 2 data bytes): 40"},
        StreamCase{"StatusAlone",
                   "E0",
                   {},
                   "MIDI from 2001:db8::16 not put out from byte 1 of 1 (Pitch Bend (En) cut short by the "
                   "datagram's end: 0 of its 2 data bytes): E0"},
        StreamCase{"CutShortByANewStatus",
                   "90 3C 80 3C 00",
                   {},
                   "MIDI from 2001:db8::16 not put out from byte 1 of 5 (Note on (9n) cut short by 80: 1 of its 2 "
                   "data bytes): 90 3C 80 3C 00"},
        StreamCase{"RealTimeInsideACutShortMessageStillComesOut",
                   "C0 F8 90",
                   {"F8"},
                   "MIDI from 2001:db8::16 not put out from byte 1 of 3 (Program Change (Cn) cut short by 90: 0 of "
                   "its 1 data byte): C0 F8 90"},
        StreamCase{"UnendedSystemExclusive",
                   "90 3C 64 F0 7D 01",
                   {"90 3C 64"},
                   "MIDI from 2001:db8::16 not put out from byte 4 of 6 (System exclusive (F0) with no end (F7) "
                   "before the datagram's end): F0 7D 01"},
        StreamCase{"NewStatusInsideSystemExclusive",
                   "F0 7D 01 90 3C 64",
                   {},
                   "MIDI from 2001:db8::16 not put out from byte 1 of 6 (System exclusive (F0) broken off by 90 "
                   "before its end (F7)): F0 7D 01 90 3C 64"},
        StreamCase{"SystemExclusiveInsideSystemExclusive",
                   "F0 01 F0 02 F7",
                   {},
                   "MIDI from 2001:db8::16 not put out from byte 1 of 5 (System exclusive (F0) broken off by F0 "
                   "before its end (F7)): F0 01 F0 02 F7"},
        StreamCase{"StrayEndOfExclusive",
                   "90 3C 64 F7",
                   {"90 3C 64"},
                   "MIDI from 2001:db8::16 not put out from byte 4 of 4 (End of exclusive (F7) with no system "
                   "exclusive to end): F7"},
        StreamCase{"UndefinedSystemCommon",
                   "F4 90 3C 64",
                   {},
                   "MIDI from 2001:db8::16 not put out from byte 1 of 4 (the undefined status byte F4): F4 90 3C "
                   "64"},
        StreamCase{"UndefinedRealTime",
                   "F8 F9 F8",
                   {"F8"},
                   "MIDI from 2001:db8::16 not put out from byte 2 of 3 (the undefined status byte F9): F9 F8"},
        StreamCase{"UndefinedRealTimeInsideAMessage",
                   "90 3C FD 64",
                   {},
                   "MIDI from 2001:db8::16 not put out from byte 1 of 4 (Note on (9n) cut short by FD: 1 of its 2 "
                   "data bytes): 90 3C FD 64"},
        StreamCase{"LongRestShownInPart",
                   "3C 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11",
                   {},
                   "MIDI from 2001:db8::16 not put out from byte 1 of 18 (data byte 3C with no status byte before "
                   "it): 3C 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ..."}),
    [](const auto& info) { return info.param.name; });

// System exclusive as long as a datagram comes out whole; one byte more
// than the reader holds is said, not cut.
TEST(MidiStreamLimits, SystemExclusiveOfADatagramAndOneByteMore) {
  // The length counts F0 and F7 as well, so the longest exclusive that passes, 1500 bytes, carries
  // 1498 data bytes.
  for (const std::size_t length : {MidiStream::kLongest, MidiStream::kLongest + 1}) {
    // The filler has its high bit clear, which makes it a data byte. A filler of 0x80 or more
    // would be read as status and break the exclusive off before its length mattered.
    std::vector<std::uint8_t> bytes(length, 0x11);
    bytes.front() = 0xF0;
    // The longer stream is properly ended too, so its length is the one thing that can be wrong
    // with it.
    bytes.back() = 0xF7;
    MidiStream stream(bytes.data(), bytes.size());
    const std::uint8_t* message = nullptr;
    std::size_t size = 0;
    if (length == MidiStream::kLongest) {
      // An assertion that stops the test, because the comparison below reads through the pointer
      // this call sets.
      ASSERT_TRUE(stream.Next(&message, &size));
      EXPECT_EQ(std::vector<std::uint8_t>(message, message + size), bytes);
      EXPECT_FALSE(stream.Next(&message, &size));
      EXPECT_EQ(stream.End().fault, MidiStreamFault::kNone);
    } else {
      EXPECT_FALSE(stream.Next(&message, &size));
      EXPECT_EQ(stream.End().fault, MidiStreamFault::kExclusiveTooLong);
      // The fault is placed at the opening F0, not where the limit was passed, so the whole
      // exclusive counts as not put out.
      EXPECT_EQ(stream.End().at, 0u);
      const std::string line = NotPutOutLine("the hub", stream.End(), bytes.data(), bytes.size());
      // Just the start is compared, since a long rest is shown in part. The full line is streamed
      // in because a failed EXPECT_TRUE would otherwise not show the text.
      EXPECT_TRUE(
          line.starts_with("MIDI from the hub not put out from byte 1 of 1501 (System exclusive (F0) longer "
                           "than 1500 bytes): F0 11 11"))
          << line;
    }
  }
}

}  // namespace
}  // namespace kotu_hub
