// What both terminal views draw alike: the status bar from what it was told,
// and the lines of a redirected stream.
#include "apps/hub/terminal_drawing.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/apps/utf8_locale.h"

namespace kotu_hub {
namespace {

class TerminalDrawing : public Utf8LocaleTest {};

// The bar drawn on the last row: cursor saved, reverse video, the cursor
// put back.
std::string OnRow(int row, const std::string& bar) {
  // The literal is split after \x1b because a hex escape takes in all the hex digits that follow:
  // "\x1b7" would be read as the single escape 1b7. The 8 at the end is kept apart for the same
  // reason.
  return "\x1b"
         "7\x1b[" +
         std::to_string(row) + ";1H\x1b[7m" + bar + "\x1b[0m\x1b[K\x1b" + "8";
}

TEST_F(TerminalDrawing, BarIsDrawnOnlyWhenItChangesOrTheScreenWasLaidOutAgain) {
  BarDrawing bar(true);
  bar.SetStatus("x");
  // At 40 columns the bar is 39 characters long, so the last column stays free.
  const std::string first = OnRow(24, " x    in [----------] out [----------] ");
  EXPECT_EQ(bar.Redraw(24, 40), first);
  EXPECT_EQ(bar.Redraw(24, 40), "") << "drawn again unchanged";
  // SetLevel reports whether the number of filled cells changed: level 12 fills 5 of the 10 cells
  // of the in meter (0), while levels 1 and 2 both fill one cell of the out meter (1).
  EXPECT_TRUE(bar.SetLevel(0, 12));
  EXPECT_TRUE(bar.SetLevel(1, 1));
  EXPECT_FALSE(bar.SetLevel(1, 2)) << "the same cell filled";
  EXPECT_FALSE(bar.SetLevel(0, 12));
  const std::string busy = OnRow(24, " x    in [#####-----] out [#---------] ");
  EXPECT_EQ(bar.Redraw(24, 40), busy);
  EXPECT_EQ(bar.Redraw(24, 40), "");
  // Neither status nor levels change here, yet after Forget the whole bar is expected again, now
  // for row 30.
  bar.Forget();
  EXPECT_EQ(bar.Redraw(30, 40), OnRow(30, " x    in [#####-----] out [#---------] "));
  EXPECT_TRUE(bar.SetLevel(1, 0));
  EXPECT_TRUE(bar.SetLevel(0, 0));
  EXPECT_EQ(bar.Redraw(30, 40), OnRow(30, " x    in [----------] out [----------] "));
}

TEST_F(TerminalDrawing, BarKeepsThePortOfTheListeningLineOnceConnected) {
  BarDrawing bar(true);
  bar.SetStatus("Listening on: studio:1802");
  bar.SetStatus("Connected to: phone-a");
  // The third address is absent from the expected bar: with its ", " it needs 33 characters, and
  // 20 blanks are left before JACK.
  bar.SetAddresses({"192.0.2.1", "2001:db8::1", "fe80::1c2b:3aff:fe4d:5e6f%wlan0"});
  bar.SetTag("JACK");
  bar.SetLevel(0, 12);
  bar.SetLevel(1, 1);
  EXPECT_EQ(bar.Redraw(30, 120),
            OnRow(30,
                  " Connected to: phone-a (port 1802 at 192.0.2.1, 2001:db8::1)                    "
                  "JACK  in [#####-----] out [#---------] "));
}

TEST(StreamLines, ShowsEachLineWholeAsItEnds) {
  StreamLines lines(true, true);
  // "tw" has no line end yet, so it is held back and comes out joined to the "o" of the next Add.
  EXPECT_EQ(lines.Add("one\ntw", 6), "\r\x1b[Kone\r\n");
  EXPECT_EQ(lines.Add("o\n\nthree", 8), "\r\x1b[Ktwo\r\n\r\x1b[K\r\n");
  EXPECT_EQ(lines.Finish(), "\r\x1b[Kthree\r\n") << "the last line without its line end";
  EXPECT_EQ(lines.Finish(), "");
  EXPECT_EQ(lines.Add("", 0), "");
}

TEST(StreamLines, EscapesControlsAndWithoutUtf8EveryByteAbove7E) {
  // ESC [2J would clear the terminal if passed on raw, so both modes must turn it into text.
  const std::string text = "a\x1b[2Jb caf\xc3\xa9\n";
  StreamLines utf8(true, true), plain(true, false);
  EXPECT_EQ(utf8.Add(text.data(), text.size()), "\r\x1b[Ka\\x1b[2Jb caf\xc3\xa9\r\n");
  EXPECT_EQ(plain.Add(text.data(), text.size()), "\r\x1b[Ka\\x1b[2Jb caf\\xc3\\xa9\r\n");
}

TEST(StreamLines, ALineLongerThanTheLimitIsShownInPieces) {
  StreamLines lines(true, true);
  const std::string limit(kMaxPendingLine, 'a');
  EXPECT_EQ(kMaxPendingLine, 4096u);
  EXPECT_EQ(lines.Add((limit + "\n").data(), limit.size() + 1), "\r\x1b[K" + limit + "\r\n")
      << "a line of just the limit is one line";
  const std::string longer = limit + "bc\n";
  EXPECT_EQ(lines.Add(longer.data(), longer.size()), "\r\x1b[K" + limit + "\r\n\r\x1b[Kbc\r\n");
  // Cut also when the bytes come a few at a time.
  for (std::size_t i = 0; i < kMaxPendingLine; ++i) EXPECT_EQ(lines.Add("z", 1), "");
  // The 4096 z's just reach the limit and are held; one more byte pushes them out as a line and
  // itself stays pending until Finish.
  EXPECT_EQ(lines.Add("y", 1), "\r\x1b[K" + std::string(kMaxPendingLine, 'z') + "\r\n");
  EXPECT_EQ(lines.Finish(), "\r\x1b[Ky\r\n");
}

TEST(StreamLines, NotShownTheyAreTakenAndDropped) {
  StreamLines quiet(false, true);
  EXPECT_EQ(quiet.Add("one\ntwo", 7), "");
  EXPECT_EQ(quiet.Finish(), "");
  EXPECT_EQ(quiet.Add("three\n", 6), "") << "nothing left over from before";
}

}  // namespace
}  // namespace kotu_hub
