/*
 * Tracks which notes and sustain pedals each remote holds down, and builds the MIDI messages that
 * end them. Played keeps one bit per note and one pedal flag per channel, and drops a remote from
 * the map once nothing is set. The release methods turn what is left into messages and forget it
 * under the same lock, so no held note is handed out twice. They only return the messages; sending
 * them is the caller's part.
 */
#include "apps/hub/held_notes.h"

namespace kotu_hub {

namespace {

constexpr int kNoteOff = 0x80, kNoteOn = 0x90, kControlChange = 0xB0;
constexpr int kSustain = 64, kAllNotesOff = 123;

}  // namespace

// Filters before locking, so messages that cannot change what is held never touch the mutex.
// Status 0x93 splits into type 0x90 and channel 3.
void HeldNotes::Played(const RemoteId& remote, int status, int data1, int data2) {
  const int type = status & 0xF0, channel = status & 0x0F;
  if (status < 0x80 || status > 0xEF || data1 < 0 || data1 > 127) return;
  const bool on = type == kNoteOn && data2 > 0;
  const bool off = type == kNoteOff || (type == kNoteOn && data2 == 0);
  const bool pedal = type == kControlChange && data1 == kSustain;
  if (!on && !off && !pedal) return;

  std::lock_guard<std::mutex> hold(mutex_);
  auto it = held_.find(remote);
  if (it == held_.end()) {
    // A Note off or pedal-up from a remote with no entry must not create an empty one.
    if (!on && !(pedal && data2 >= 64)) return;  // nothing held to end
    it = held_.emplace(remote, State{}).first;
  }
  Channel& c = it->second[static_cast<std::size_t>(channel)];
  // One bit per note: a repeated Note on changes nothing, and a single Note off clears it.
  if (on) c.notes.set(static_cast<std::size_t>(data1));
  if (off) c.notes.reset(static_cast<std::size_t>(data1));
  if (pedal) c.pedal = data2 >= 64;
  // All 16 channels must be empty before the entry goes; this is why ReleaseEach never yields an
  // empty list.
  for (const Channel& each : it->second)
    if (each.pedal || each.notes.any()) return;
  held_.erase(it);
}

void HeldNotes::AppendNoteOffs(const State& state, std::vector<MidiMessage>& out) {
  for (int ch = 0; ch < 16; ++ch)
    for (int note = 0; note < 128; ++note)
      if (state[static_cast<std::size_t>(ch)].notes.test(static_cast<std::size_t>(note)))
        out.push_back({kNoteOff | ch, note, 0});
}

// A pedal can be down with no note bit set, so it is released on its own account.
void HeldNotes::AppendRelease(const State& state, std::vector<MidiMessage>& out) {
  AppendNoteOffs(state, out);
  for (int ch = 0; ch < 16; ++ch)
    if (state[static_cast<std::size_t>(ch)].pedal) out.push_back({kControlChange | ch, kSustain, 0});
}

std::vector<MidiMessage> HeldNotes::Release(const RemoteId& remote) {
  std::vector<MidiMessage> out;
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = held_.find(remote);
  if (it == held_.end()) return out;
  AppendRelease(it->second, out);
  held_.erase(it);
  return out;
}

std::vector<MidiMessage> HeldNotes::ReleaseAll() {
  std::vector<MidiMessage> out;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [remote, state] : held_) AppendRelease(state, out);
  held_.clear();
  return out;
}

std::vector<std::pair<RemoteId, std::vector<MidiMessage>>> HeldNotes::ReleaseEach() {
  std::vector<std::pair<RemoteId, std::vector<MidiMessage>>> out;
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [remote, state] : held_) {
    out.emplace_back(remote, std::vector<MidiMessage>{});
    AppendRelease(state, out.back().second);
  }
  held_.clear();
  return out;
}

std::vector<MidiMessage> HeldNotes::Panic() {
  std::vector<MidiMessage> out;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Note offs only: the loop below lifts the pedal on every channel anyway.
    for (const auto& [remote, state] : held_) AppendNoteOffs(state, out);
    held_.clear();
  }
  for (int ch = 0; ch < 16; ++ch) {
    out.push_back({kControlChange | ch, kAllNotesOff, 0});
    out.push_back({kControlChange | ch, kSustain, 0});
  }
  return out;
}

int HeldNotes::Count(const RemoteId& remote) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = held_.find(remote);
  if (it == held_.end()) return 0;
  int n = 0;
  for (const Channel& c : it->second) n += static_cast<int>(c.notes.count());
  return n;
}

}  // namespace kotu_hub
