// What a person sees of the hub: the status line, the activity meters and
// the commentary (the library's account of what it does, on standard output).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/hub/remote_table.h"

namespace kotu_hub {

class Commentary;

// Threads: construction, SetAddresses, Resize and Close on the main thread;
// SetTag on the main thread and the ports' JACK watch; SetStatus on the
// hub's server thread; SetLevel on its decay threads; Abandon on any thread.
// SetStatus and SetLevel never wait for the console, so a slow terminal does
// not hold up a hub that is shutting down.
class View {
 public:
  virtual ~View() = default;

  // The status line as the component reports it (unescaped).
  virtual void SetStatus(const std::string& text) = 0;
  // Activity: indicator 0 (in) or 1 (out), level 0 to 24.
  virtual void SetLevel(int indicator, int level) = 0;
  // A short word for the MIDI system the local ports are on and its state
  // ("JACK", "JACK down", "no MIDI").
  virtual void SetTag(const std::string& tag) = 0;
  // Where remotes can reach the hub (unescaped), best first.
  virtual void SetAddresses(const std::vector<std::string>&) {}
  // A short figure shown in the bar after the status, or none when empty
  // (kotu-remote: "round trip 0.21 ms"). Only a bar shows it: status lines
  // do not change with it. Any thread; never waits for the console.
  virtual void SetDetail(const std::string&) {}
  // The terminal has changed size.
  virtual void Resize() {}

  // Who is connected. `rows` gives the remotes table's rows now; it is
  // called on the view's own thread and must stay callable until Close.
  // Main thread, before any remote can join.
  virtual void SetRemoteRows(std::function<std::vector<RemoteRow>()> rows) { (void)rows; }
  // What the panic key does (on the view's own thread). Main thread, before
  // the hub starts.
  virtual void SetPanic(std::function<void()> panic) { (void)panic; }
  // What the keys do to the selected row of the remotes table (on the
  // view's own thread): a admits it, d forgets it. Main thread; set to
  // nothing, they wait for a call under way, so that none runs after.
  struct RowActions {
    std::function<void(const RemoteRow&)> admit, forget;
  };
  virtual void SetRowActions(RowActions actions) { (void)actions; }
  // Whether the view reads keys from a terminal (set once it is made).
  virtual bool ReadsKeys() const { return false; }
  // A remote joined or left, `address` as people read it. Server thread;
  // never waits for the console.
  virtual void RemoteJoined(const std::string& address) { (void)address; }
  virtual void RemoteLeft(const std::string& address) { (void)address; }
  // Something in the remotes table changed. Any thread; never waits.
  virtual void RemotesChanged() {}
  // Puts the console back as it was, after everything has been written.
  // Call once the hub is disposed and its last lines printed.
  virtual void Close() = 0;
  // Puts the console back at once, for an exit that cannot wait.
  virtual void Abandon() noexcept {}
};

// The view for this process's console: a status bar when standard output is
// a terminal that takes cursor controls, lines otherwise. Redirects standard
// output (and standard error, if it is the terminal too) so that everything
// written there by any thread goes through the view. With `quiet` the
// commentary is dropped. Call before anything is printed and before threads
// start. Status lines that the view writes as lines go through `output`
// (which must outlive the threads that report), or straight to standard
// error without one.
// With `keys` the terminal view reads single keys from the terminal (r: the
// remotes table, p: panic; up and down select a row of the table, a admits
// it, d forgets it); without it standard input is left alone.
std::unique_ptr<View> MakeView(bool quiet, bool keys = false, Commentary* output = nullptr);

// Not on a terminal: each status change is the line "status: <text>" on
// standard error, and each join and leave "joined: <address>" or
// "left: <address>", queued in `output` if there is one; the commentary
// stays on standard output.
std::unique_ptr<View> MakeLineView(bool quiet, Commentary* output = nullptr);
// On a terminal (standard output): a status bar on the last line, the
// commentary scrolling above it. Returns nothing if standard output is no
// terminal that takes cursor controls. The platform's (posix/, win32/).
std::unique_ptr<View> MakeTerminalView(bool quiet, bool keys);

// Sends standard output, and so the commentary, to the null device. The
// platform's.
void DiscardStandardOutput();

// Makes what is written to standard output reach it line by line, also in a
// pipe or a log. Call before anything is written. The platform's.
void ShowOutputLineByLine();

// Writes `text` to `file` at once, whatever buffering the stream has (what
// it holds already goes first), in as few system writes as the system
// takes: through a line-buffered stream a text of many lines would go out
// one write per line. Gives up on an error. The platform's.
void WriteNow(std::FILE* file, std::string_view text);

// "status: <escaped text>\n"
std::string StatusLine(const std::string& text, bool utf8);
// "joined: <address>\n", "left: <address>\n"
std::string JoinedLine(const std::string& address);
std::string LeftLine(const std::string& address);

}  // namespace kotu_hub
