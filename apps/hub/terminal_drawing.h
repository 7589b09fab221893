// What the terminal views (posix/, win32/) draw alike on every platform: the
// status bar from what it shows, and the lines of a redirected stream that
// scroll above it. Writing the text to the terminal is each view's own.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kotu_hub {

// A partial line longer than this is shown as a line of its own.
constexpr std::size_t kMaxPendingLine = 4096;

// What the status bar shows, set from any thread, and the bar last drawn,
// which only the view's drawing thread touches.
class BarDrawing {
 public:
  explicit BarDrawing(bool utf8) : utf8_(utf8) {}

  // The component's status line (unescaped); the server port is taken from
  // it while it says where the hub listens.
  void SetStatus(const std::string& text);
  // Where remotes can reach the hub (unescaped), best first.
  void SetAddresses(const std::vector<std::string>& addresses);
  // Activity: indicator 0 (in) or 1 (out), level 0 to 24. False when the
  // meter keeps the cells it shows: nothing to redraw.
  bool SetLevel(int indicator, int level);
  // The MIDI system and its state ("JACK", "JACK down", "no MIDI").
  void SetTag(const std::string& tag);
  // A figure after the status (unescaped; empty: none).
  void SetDetail(const std::string& detail);

  // The text that draws the bar on the last of `rows`, `columns` wide, the
  // cursor left where it was; empty while the bar is the one drawn last.
  std::string Redraw(int rows, int columns);
  // The screen has been laid out again: the next Redraw draws the bar even
  // if it has not changed.
  void Forget() { drawn_.clear(); }

 private:
  const bool utf8_;
  std::mutex mutex_;
  std::string status_ = "starting";     // guarded by mutex_, escaped
  std::string tag_;                     // guarded by mutex_
  std::string detail_;                  // guarded by mutex_, escaped
  std::vector<std::string> addresses_;  // guarded by mutex_, escaped
  unsigned port_ = 0;                   // guarded by mutex_: the server port, once known
  int levels_[2] = {0, 0};              // guarded by mutex_
  std::string drawn_;                   // the drawing thread's: the bar on the screen
};

// The lines of one stream that the view redirects, as they are shown above
// the bar. One thread's (the view's drawing thread).
class StreamLines {
 public:
  // With `shown` false the lines are taken and dropped (the commentary of a
  // quiet hub).
  StreamLines(bool shown, bool utf8) : shown_(shown), utf8_(utf8) {}

  // The text that shows `size` more bytes of the stream: a commentary line,
  // escaped, for each line they end, and for every kMaxPendingLine bytes
  // without a line end; the rest waits for the bytes that follow.
  std::string Add(const char* data, std::size_t size);
  // The text that shows the last line, when it has no line end.
  std::string Finish();

 private:
  void EndLine(std::string& text);

  const bool shown_, utf8_;
  std::string pending_;  // a line not yet ended
};

}  // namespace kotu_hub
