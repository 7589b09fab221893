// --stdin: MIDI messages read from standard input, one a line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/hub/midi_text.h"
#include "apps/hub/stdin_reader.h"

namespace kotu_hub {

// Owns the reader of standard input and hands each message to
// `deliver`, on that thread, in the order of the lines. The line `panic`
// calls `panic` instead. A line that is neither gets an error line on
// standard error naming its number and text, and is skipped. The thread ends at the end of the input (the rest of the
// program goes on) or when the object is destroyed. Not copyable.
class StdinScript {
 public:
  using Deliver = std::function<void(const MidiMessage&)>;
  using Command = std::function<void()>;

  // Starts reading. Main thread. Without `panic`, the line `panic` is not
  // a command but a line like any other.
  explicit StdinScript(Deliver deliver, Command panic = nullptr);
  // Stops reading and joins the thread; `deliver` is not called afterwards.
  // Main thread.
  ~StdinScript();
  StdinScript(const StdinScript&) = delete;
  StdinScript& operator=(const StdinScript&) = delete;

  // The longest line taken; longer ones are reported and skipped.
  static constexpr std::size_t kMaxLine = 1024;

 private:
  // A piece of the input; size 0 at its end. Reading thread.
  void Take(const char* data, std::size_t size);
  // `line` holds the first kMaxLine characters when `too_long`.
  void HandleLine(const std::string& line, bool too_long);

  Deliver deliver_;
  Command panic_;
  // The reading thread's: the line read so far, and whether it was cut.
  std::string line_;
  bool too_long_ = false;
  unsigned long line_number_ = 0;
  std::unique_ptr<StdinReader> reader_;  // last: stopped before the rest goes
};

// The line `panic` (blanks around it and a comment after it allowed).
bool IsPanicLine(std::string_view line);

// The error line for line `number` of the input, which is not a message
// because of `why`: kotu-hub: stdin line 3: "90 3C": <why>; skipped
std::string ScriptErrorLine(unsigned long number, const std::string& line, const std::string& why);

}  // namespace kotu_hub
