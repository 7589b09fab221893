// The terminal's cursor controls that the status bar is drawn with (VT100
// and its successors; the Windows console takes them too once virtual
// terminal processing is on). Each in one place.
#pragma once

#include <string>

namespace kotu_hub::vt {

inline std::string MoveTo(int row) { return "\x1b[" + std::to_string(row) + ";1H"; }
inline std::string ScrollRegion(int last_row) { return "\x1b[1;" + std::to_string(last_row) + "r"; }
constexpr const char* kSaveCursor =
    "\x1b"
    "7";
constexpr const char* kRestoreCursor =
    "\x1b"
    "8";
constexpr const char* kWholeScreenScrolls = "\x1b[r";
constexpr const char* kCursorUp = "\x1b[1A";
constexpr const char* kClearLine = "\x1b[2K";
constexpr const char* kClearToEnd = "\x1b[K";
constexpr const char* kReverse = "\x1b[7m";
constexpr const char* kPlain = "\x1b[0m";
constexpr const char* kUnderline = "\x1b[4m";

// The terminal set back as it was: the whole screen scrolls again and the
// bar's row is empty; the cursor stays below the last line written.
inline std::string TearDownText(int rows) {
  return std::string(kSaveCursor) + kWholeScreenScrolls + MoveTo(rows) + kClearLine + kRestoreCursor;
}

// What sets up a bar on the last of `rows`: a row of room at the bottom,
// then the scroll region above the bar, with the cursor back on the row it
// was on.
inline std::string SetUpText(int rows) {
  return "\n" + std::string(kSaveCursor) + ScrollRegion(rows - 1) + kRestoreCursor + kCursorUp;
}

// The bar's text drawn on the last of `rows`, the cursor left where it was.
inline std::string BarText(int rows, const std::string& bar) {
  return std::string(kSaveCursor) + MoveTo(rows) + kReverse + bar + kPlain + kClearToEnd + kRestoreCursor;
}

// After the terminal changed from `old_rows` to `rows` rows: the old bar's
// row cleared if it is now inside the region, the new region, and the
// cursor somewhere inside it, on a line of its own.
inline std::string RelayoutText(int old_rows, int rows) {
  std::string text = kSaveCursor;
  if (rows > old_rows) text += MoveTo(old_rows) + kClearLine;
  text += ScrollRegion(rows - 1) + kRestoreCursor;
  text += MoveTo(rows - 1) + "\r" + kClearToEnd;
  return text;
}

// A line of commentary above the bar (`shown` already escaped).
inline std::string CommentaryLine(const std::string& shown) { return "\r" + std::string(kClearToEnd) + shown + "\r\n"; }

}  // namespace kotu_hub::vt
