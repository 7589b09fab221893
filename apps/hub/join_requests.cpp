/*
 * Keeps the waiting list and the admissions behind --ask, words the lines shown about them, and
 * filters the engine's refusal lines. A request goes through Asked, which refreshes or creates a
 * row; Admit marks the identity, and the next Asked reports it as admitted; Joined then removes
 * the row. Admissions and rows are separate, so losing a row to silence or Drop never takes back
 * an admission.
 */
#include "apps/hub/join_requests.h"

#include <algorithm>

#include "apps/hub/program.h"

namespace kotu_hub {

// Runs at the start of each request, so silent rows free their places before the limit is checked.
// Once there is room, the next time the list fills is announced again.
void JoinRequests::DropSilent(Clock::time_point now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (now - it->second.row.last_heard >= kStopsAsking) {
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  if (waiting_.size() < kMostWaiting) full_said_ = false;
}

JoinRequests::Answer JoinRequests::Asked(const RemoteId& id, const std::string& address, Clock::time_point now,
                                         std::chrono::system_clock::time_point wall) {
  std::lock_guard<std::mutex> hold(mutex_);
  Answer answer;
  answer.admitted = admitted_.count(id) > 0;
  // A remote that returns after 10 seconds of silence loses its old row here and is listed as new,
  // with a later place in the order.
  DropSilent(now);
  auto it = waiting_.find(id);
  if (it == waiting_.end() && answer.admitted) return answer;  // admitted ahead: no row needed
  if (it == waiting_.end()) {
    if (waiting_.size() >= kMostWaiting) {
      // With 64 rows, the first new address gets say_full true and the following ones false, until
      // DropSilent finds room.
      answer.say_full = !full_said_;
      full_said_ = true;
      return answer;
    }
    Entry& e = waiting_[id];
    e.order = ++requests_;
    e.row.id = id;
    e.row.address = address;
    e.row.since = wall;
    e.row.state = kWantsToJoin;
    answer.new_row = true;
    it = waiting_.find(id);
  }
  // Serves new and known rows alike; without it a remote that keeps asking would be dropped as
  // silent.
  it->second.row.last_heard = now;
  answer.listed = true;
  return answer;
}

JoinRequests::Admitted JoinRequests::Admit(const RemoteId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The insertion doubles as the test: it fails for an identity already in the set, and the row is
  // left alone.
  if (!admitted_.insert(id).second) return Admitted::kAlready;
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return Admitted::kAhead;
  it->second.row.state = kAdmittedState;
  return Admitted::kWaiting;
}

void JoinRequests::Joined(const RemoteId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  waiting_.erase(id);
}

bool JoinRequests::Drop(const RemoteId& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  return waiting_.erase(id) > 0;
}

bool JoinRequests::IsAdmitted(const RemoteId& id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return admitted_.count(id) > 0;
}

std::vector<RemoteRow> JoinRequests::Rows(Clock::time_point now) const {
  std::vector<std::pair<unsigned long, RemoteRow>> ordered;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Being const, this skips silent rows instead of erasing them. The map is ordered by identity,
    // so the request number is copied along for sorting, which happens after the lock is released.
    for (const auto& [id, e] : waiting_)
      if (now - e.row.last_heard < kStopsAsking) ordered.emplace_back(e.order, e.row);
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RemoteRow> rows;
  for (auto& [order, row] : ordered) rows.push_back(std::move(row));
  return rows;
}

std::string WantsToJoinLine(const std::string& address, bool keys, bool script) {
  std::string how;
  if (keys) how = "select it in the remotes table (r, then up and down) and press a";
  if (script) how = "write the line \"admit " + address + "\" on standard input";
  if (how.empty()) how = "it cannot be admitted here: without a terminal, only --stdin's \"admit ADDRESS\" does";
  return Said(address + " " + kWantsToJoin + " (--ask): to admit it, " + how);
}

std::string WaitingListFullLine() {
  return Said(std::to_string(JoinRequests::kMostWaiting) +
              " remotes are waiting to be admitted (--ask), as many as are listed: other new remotes are refused "
              "without a row until one joins or stops asking");
}

std::string AdmittedLine(const std::string& address, JoinRequests::Admitted admitted) {
  switch (admitted) {
    case JoinRequests::Admitted::kWaiting:
      return Said("admitted " + address + " (--ask): it joins with its next request");
    case JoinRequests::Admitted::kAhead:
      return Said("admitted " + address + " (--ask): it joins when it asks");
    case JoinRequests::Admitted::kAlready:
      break;
  }
  return Said(address + " was admitted already (--ask)");
}

void QuietRefusals::Decided(Decision decision) {
  // A loud refusal still pending when the next decision arrives got no line. Two kRefused in a row
  // with nothing shown between them leave the count at 1 and the second pending.
  if (pending_ == Decision::kRefused) ++loud_unshown_;  // its line never came
  pending_ = decision;
}

bool QuietRefusals::Shown(std::string_view line) {
  if (line.starts_with("Refused remote ")) {
    const bool quiet = pending_ == Decision::kRefusedQuietly;
    // Clears the pending decision, so that the next Decided does not count this refusal as
    // unshown.
    pending_ = Decision::kAdmitted;
    return !quiet;
  }
  if (line.ends_with(" more refused remotes not shown.\n")) {
    const bool shown = loud_unshown_ > 0;
    loud_unshown_ = 0;
    return shown;
  }
  return true;
}

}  // namespace kotu_hub
