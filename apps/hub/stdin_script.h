// --stdin: MIDI messages read from standard input, one a line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apps/hub/midi_text.h"
#include "apps/hub/stdin_reader.h"

namespace kotu_hub {

// Owns the reader of standard input and hands each message to
// `deliver`, on that thread, in the order of the lines. The line `panic`
// calls `panic` instead, and a line that starts with the word of one of
// `commands` ("admit 2001:db8::16") calls that command with the rest of the
// line. A line that is none of these, or a command that gives a reason why
// it did nothing, gets an error line on standard error naming its number
// and text, and is skipped. The thread ends at the end of the input (the
// rest of the program goes on) or when the object is destroyed. Not
// copyable.
class StdinScript {
 public:
  using Deliver = std::function<void(const MidiMessage&)>;
  using Command = std::function<void()>;
  // Called with what follows the word, blanks and comment removed; returns
  // why the line did nothing, or empty when it did what it says.
  using WordCommand = std::function<std::string(std::string_view argument)>;
  using Commands = std::map<std::string, WordCommand, std::less<>>;

  // Starts reading. Main thread. Without `panic`, the line `panic` is not
  // a command but a line like any other.
  explicit StdinScript(Deliver deliver, Command panic = nullptr, Commands commands = {});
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
  Commands commands_;
  // The reading thread's: the line read so far, and whether it was cut.
  std::string line_;
  bool too_long_ = false;
  unsigned long line_number_ = 0;
  std::unique_ptr<StdinReader> reader_;  // last: stopped before the rest goes
};

// The line `panic` (blanks around it and a comment after it allowed).
bool IsPanicLine(std::string_view line);
// The line without its comment and the blanks around it, split at its
// first blank: "admit fe80::2 # the phone" is {"admit", "fe80::2"}.
std::pair<std::string_view, std::string_view> SplitCommandLine(std::string_view line);

// The error line for line `number` of the input, which is not a message
// because of `why`: kotu-hub: stdin line 3: "90 3C": <why>; skipped
std::string ScriptErrorLine(unsigned long number, const std::string& line, const std::string& why);

}  // namespace kotu_hub
