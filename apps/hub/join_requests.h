// --ask: new remotes wait until the musician admits them.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/hub/remote_table.h"

namespace kotu_hub {

// The addresses the musician has admitted (remembered until the hub stops)
// and those that ask to join and wait. A waiting remote gets no reply, so
// it keeps asking (about once a second); one that has not asked for
// kStopsAsking is taken off the list. At most kMostWaiting are listed, so
// that a flood of requests from forged addresses costs a bounded amount of
// memory and rows; while the list is full, other new addresses are refused
// without a row. Thread-safe: asked on the hub's server thread, admitted on
// the view's thread and the stdin reader's, read by the view; each call
// holds its own mutex only briefly and calls nothing.
class JoinRequests {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMostWaiting = 64;
  static constexpr Clock::duration kStopsAsking = std::chrono::seconds(10);

  struct Answer {
    bool admitted = false;  // the musician has admitted it: let it join
    bool listed = false;    // it is on the list (waiting, or admitted and not yet joined)
    bool new_row = false;   // listed by this request: say once that it wants to join
    bool say_full = false;  // the list is full and this is the first refusal since it had room
  };
  // An unregistered `id` (shown as `address`) asks to join at `now`.
  Answer Asked(const RemoteId& id, const std::string& address, Clock::time_point now,
               std::chrono::system_clock::time_point wall);

  enum class Admitted {
    kWaiting,  // it was waiting: it joins with its next request
    kAhead,    // it was not waiting: it will be let in when it asks
    kAlready,  // it was admitted before
  };
  // The musician admits `id`.
  Admitted Admit(const RemoteId& id);
  // `id` has joined: its row goes (it is in the remotes table now).
  void Joined(const RemoteId& id);
  // Takes `id` off the list of waiting remotes (it is listed again when it
  // asks again); its admission, if any, stays. Whether it was listed.
  bool Drop(const RemoteId& id);

  // Whether `id` has been admitted.
  bool IsAdmitted(const RemoteId& id) const;
  // The listed remotes, oldest request first: state "wants to join" or
  // "admitted", since their first request, last heard at their last one.
  std::vector<RemoteRow> Rows(Clock::time_point now) const;

 private:
  struct Entry {
    unsigned long order = 0;
    RemoteRow row;
  };
  // Takes off the list what has not asked for kStopsAsking. mutex_ held.
  void DropSilent(Clock::time_point now);

  mutable std::mutex mutex_;
  std::set<RemoteId> admitted_;        // guarded by mutex_
  std::map<RemoteId, Entry> waiting_;  // guarded by mutex_; at most kMostWaiting
  unsigned long requests_ = 0;         // guarded by mutex_
  bool full_said_ = false;             // guarded by mutex_; until the list has room again
};

// The lines of --ask, each in one place.
inline constexpr const char* kWantsToJoin = "wants to join";  // the state of a waiting row
inline constexpr const char* kAdmittedState = "admitted";     // admitted, until it joins
// "kotu-hub: 2001:db8::16 wants to join (--ask): ..." with how to admit it.
std::string WantsToJoinLine(const std::string& address, bool keys, bool script);
// "kotu-hub: 64 remotes are waiting to be admitted (--ask), as many as are listed: ..."
std::string WaitingListFullLine();
// What admitting `address` did: "kotu-hub: admitted 2001:db8::16 (--ask): ..."
std::string AdmittedLine(const std::string& address, JoinRequests::Admitted admitted);
// The engine's reason for a listed remote's refusal (its line is not shown)
// and for one refused because the list is full.
inline constexpr const char* kWaitingReason = "waiting to be admitted (--ask)";
inline constexpr const char* kListFullReason = "too many remotes waiting to be admitted (--ask)";

// Keeps the engine's refusal lines of waiting remotes out of the
// commentary: they ask about once a second, and the hub has said once that
// they want to join. Every admission decision and every refusal line of the
// engine comes on the hub's server thread, a decision first and then, in the
// same request, its lines (if the engine shows them: it shows a few refusals
// a second and counts the rest, "N more refused remotes not shown."), so
// the two are paired here. A count line is kept only when a refusal that
// is shown (not a waiting remote's) went uncounted since the last one.
// Not synchronised: the server thread's.
class QuietRefusals {
 public:
  enum class Decision { kAdmitted, kRefused, kRefusedQuietly };
  // The admission check decided.
  void Decided(Decision decision);
  // Whether a console line of the engine is shown.
  bool Shown(std::string_view line);

 private:
  Decision pending_ = Decision::kAdmitted;  // the last decision whose line has not come
  unsigned long loud_unshown_ = 0;          // shown refusals that got no line of their own
};

}  // namespace kotu_hub
