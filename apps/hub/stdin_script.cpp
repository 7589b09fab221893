/*
 * Turns the pieces of input from StdinReader into lines and acts on each. Take gathers bytes
 * across calls until a line end; HandleLine then tries panic, the command table and a MIDI
 * message, in that order. A line that fails is reported with its number, and reading goes on.
 */
#include "apps/hub/stdin_script.h"

#include <cstdio>

#include "apps/hub/escape.h"
#include "apps/hub/program.h"

namespace kotu_hub {

std::string ScriptErrorLine(unsigned long number, const std::string& line, const std::string& why) {
  return ThisProgram().name + ": stdin line " + std::to_string(number) + ": \"" + EscapeControls(line, LocaleIsUtf8()) +
         "\": " + EscapeControls(why, LocaleIsUtf8()) + "; skipped\n";
}

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// "panic # now" counts, "panic now" does not.
bool IsPanicLine(std::string_view line) { return Trimmed(line.substr(0, line.find('#'))) == "panic"; }

// Both views point into the caller's text and must not outlive it. "foo  a b # x" gives "foo" and
// "a b".
std::pair<std::string_view, std::string_view> SplitCommandLine(std::string_view line) {
  line = Trimmed(line.substr(0, line.find('#')));
  std::size_t end = 0;
  while (end < line.size() && !Blank(line[end])) ++end;
  return {line.substr(0, end), Trimmed(line.substr(end))};
}

StdinScript::StdinScript(Deliver deliver, Command panic, Commands commands)
    : deliver_(std::move(deliver)), panic_(std::move(panic)), commands_(std::move(commands)) {
  // Started last, since the reading thread may call Take at once and needs the other members
  // ready.
  reader_ = std::make_unique<StdinReader>([this](const char* data, std::size_t size) { Take(data, size); });
}

// Ends the reading thread before the members that Take uses are destroyed.
StdinScript::~StdinScript() { reader_.reset(); }

void StdinScript::Take(const char* data, std::size_t size) {
  if (size == 0) {  // the end of the input; a last line without a line end counts
    if (!line_.empty() || too_long_) HandleLine(line_, too_long_);
    return;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      HandleLine(line_, too_long_);
      line_.clear();
      too_long_ = false;
    } else if (line_.size() < kMaxLine) {
      line_ += data[i];
    } else {
      // The rest of the line is dropped up to its line end, so line_ never grows past kMaxLine.
      too_long_ = true;
    }
  }
}

void StdinScript::HandleLine(const std::string& line, bool too_long) {
  // Counted before any test, so blank lines and comments keep the numbers in step with the input.
  ++line_number_;
  std::string why;
  if (too_long) {
    why = "longer than " + std::to_string(kMaxLine) + " characters";
    std::fputs(ScriptErrorLine(line_number_, line.substr(0, 40) + "...", why).c_str(), stderr);
  } else if (IsBlankOrComment(line)) {
    return;
  } else if (panic_ && IsPanicLine(line)) {
    panic_();
  } else if (const auto [word, argument] = SplitCommandLine(line); commands_.count(word) > 0) {
    // An empty answer means the command succeeded; other text is the reason to print.
    why = commands_.find(word)->second(argument);
    if (!why.empty()) std::fputs(ScriptErrorLine(line_number_, line, why).c_str(), stderr);
  } else if (auto message = ParseMidiLine(line, &why)) {
    deliver_(*message);
  } else {
    std::fputs(ScriptErrorLine(line_number_, line, why).c_str(), stderr);
  }
}

}  // namespace kotu_hub
