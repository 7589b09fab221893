// Who is connected: the remotes table of the terminal view.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apps/hub/held_notes.h"
#include "host/remote_address.h"

namespace kotu_hub {

// The remote's identity as kotu-hub keeps it.
RemoteId IdOf(const KoTUCLI::RemoteAddress& address);
// The address as people read it: IPv6 text, IPv4 remotes dotted
// ("169.254.0.16", not "::ffff:169.254.0.16").
std::string ShownAddress(const KoTUCLI::RemoteAddress& address);

// The state of a remote that the system reported unreachable.
inline constexpr const char* kUnreachableState = "unreachable";

// One remote as the table shows it.
struct RemoteRow {
  RemoteId id{};                                     // which remote
  std::string address;                               // ShownAddress
  std::string name;                                  // from a name lookup; empty while there is none
  std::chrono::system_clock::time_point since;       // when it joined
  std::chrono::steady_clock::time_point last_heard;  // its last join, reconnect or message
  unsigned long messages = 0;                        // MIDI messages delivered from it
  int notes = 0;                                     // notes it holds now
  // Empty for a connected remote that is heard from; otherwise what it is:
  // "wants to join", "admitted" (--ask), "unreachable".
  std::string state;
};

// The connected remotes, in the order they joined. Thread-safe: updated on
// the hub's server thread (and the name lookups' thread), read by the view.
class RemoteTable {
 public:
  using Clock = std::chrono::steady_clock;

  void Joined(const RemoteId& id, std::string address, Clock::time_point now,
              std::chrono::system_clock::time_point wall);
  // A reconnect, a delivered message: each clears an unreachable mark and
  // returns whether there was one.
  bool Heard(const RemoteId& id, Clock::time_point now);
  bool Message(const RemoteId& id, Clock::time_point now);
  // The system reported it unreachable: its row is marked until it is heard
  // from again. Whether it is connected and was not marked before.
  bool Unreachable(const RemoteId& id);
  void Left(const RemoteId& id);
  void Named(const RemoteId& id, const std::string& name);

  // The rows, notes held taken from `held`.
  std::vector<RemoteRow> Rows(const HeldNotes& held) const;

 private:
  struct Entry {
    unsigned long order = 0;
    RemoteRow row;
  };
  mutable std::mutex mutex_;
  std::map<RemoteId, Entry> entries_;  // guarded by mutex_
  unsigned long joins_ = 0;            // guarded by mutex_
};

// "now", "5 s ago", "3 min ago", "2 h ago".
std::string AgoText(std::chrono::steady_clock::duration ago);

// The table as lines for a terminal `columns` wide (each at most
// `columns` - 1 columns): a header, then one line per remote; names and
// addresses are escaped here, and cut with "..." when long.
//
//   NAME              ADDRESS                  SINCE     MESSAGES  LAST HEARD  NOTES
//   phone-a           2001:db8::16             20:14:03        12  5 s ago         1
//
// With no remote, the header and "(no remote connected)". `time_of_day`
// makes the SINCE text ("20:14:03") from a wall-clock time. When a row has a
// state, a column STATE after NOTES shows it. Row number `selected` (0 is
// the first remote; kNoRow for none) starts with ">" in place of the blank,
// so that it shows on any terminal.
inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
std::vector<std::string> RenderRemoteTable(
    const std::vector<RemoteRow>& rows, std::chrono::steady_clock::time_point now, std::size_t columns, bool utf8,
    const std::function<std::string(std::chrono::system_clock::time_point)>& time_of_day,
    std::size_t selected = kNoRow);

// The local time of day, "HH:MM:SS".
std::string LocalTimeOfDay(std::chrono::system_clock::time_point when);

}  // namespace kotu_hub
