// kotu-hub's bookkeeping of remotes, without a process: the notes they hold
// and what ends them, and who may connect.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "apps/hub/admission_rules.h"
#include "apps/hub/held_notes.h"
#include "apps/hub/join_requests.h"
#include "apps/hub/options.h"
#include "apps/hub/remote_table.h"
#include "apps/hub/unreachable_timer.h"
#include "tests/apps/parse_args.h"

namespace kotu_hub {
namespace {

// Builds a 16-byte identity that starts with 20 01, is zero in between and ends in the given byte.
// Two identities are thus equal only when their last bytes are, and in byte order they sort by
// that last byte, which the expected orders below rely on.
RemoteId Id(std::uint8_t last) {
  RemoteId id{};
  id[0] = 0x20;
  id[1] = 0x01;
  id[15] = last;
  return id;
}

// Writes messages as comma-separated hex triples, so that a whole release can be compared as one
// string: {0x80, 60, 0} becomes "80 3C 00". No messages give "", which the tests use to mean that
// nothing is held.
std::string Text(const std::vector<MidiMessage>& messages) {
  std::string out;
  // A separator, three two-digit bytes with their spaces and the terminator take 11 characters, so
  // 16 are enough.
  char b[16];
  for (const MidiMessage& m : messages) {
    std::snprintf(b, sizeof b, "%s%02X %02X %02X", out.empty() ? "" : ", ", m.status, m.data1, m.data2);
    out += b;
  }
  return out;
}

// Each case starts with empty notes, plays its messages as one remote, and checks the count, the
// release and then that the release left nothing behind.
TEST(HeldNotes, WhatARemoteLeavesHeldIsEndedAndForgotten) {
  struct Case {
    const char* what;
    std::vector<MidiMessage> played;
    const char* release;
    int count;  // notes held before the release
  } cases[] = {
      {"nothing", {}, "", 0},
      {"a note", {{0x90, 60, 100}}, "80 3C 00", 1},
      {"a note ended by Note off", {{0x90, 60, 100}, {0x80, 60, 64}}, "", 0},
      {"a note ended by velocity 0", {{0x90, 60, 100}, {0x90, 60, 0}}, "", 0},
      {"Note off on another channel ends nothing", {{0x90, 60, 100}, {0x81, 60, 0}}, "80 3C 00", 1},
      {"the same note twice is held once", {{0x93, 62, 1}, {0x93, 62, 127}}, "83 3E 00", 1},
      {"notes in channel then note order",
       {{0x9F, 10, 1}, {0x90, 64, 1}, {0x90, 60, 1}, {0x95, 0, 1}, {0x90, 127, 1}},
       "80 3C 00, 80 40 00, 80 7F 00, 85 00 00, 8F 0A 00",
       5},
      {"pedal down, then the notes' offs, then the pedal's",
       {{0xB0, 64, 127}, {0x90, 60, 100}, {0xB2, 64, 64}},
       "80 3C 00, B0 40 00, B2 40 00",
       1},
      {"pedal released by the remote", {{0xB0, 64, 127}, {0xB0, 64, 63}}, "", 0},
      {"a pedal value below 64 is up", {{0xB0, 64, 10}}, "", 0},
      {"other controllers and messages hold nothing",
       {{0xB0, 7, 127}, {0xB0, 123, 0}, {0xC0, 5, -1}, {0xE0, 0, 64}, {0xA0, 60, 10}},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, so that a note left by one case cannot appear in the next one's
    // release.
    HeldNotes held;
    for (const MidiMessage& m : c.played) held.Played(Id(0x16), m.status, m.data1, m.data2);
    // The count must be read before Release, which forgets everything. It counts notes and not
    // pedals: the case with one note and two pedals down expects 1, although its release has three
    // messages.
    EXPECT_EQ(held.Count(Id(0x16)), c.count);
    // Notes come out by channel, then by note number, whatever order they were played in: 0x9F 10
    // is played first but ends last, as 8F 0A 00. Each release has velocity 0, and the pedals
    // follow the notes, so a note is not ended before its pedal is lifted only by chance of
    // playing order.
    EXPECT_EQ(Text(held.Release(Id(0x16))), c.release);
    EXPECT_EQ(Text(held.Release(Id(0x16))), "") << "forgotten after the release";
    EXPECT_EQ(held.Count(Id(0x16)), 0);
  }
}

TEST(HeldNotes, EachRemoteIsItsOwn) {
  HeldNotes held;
  held.Played(Id(0x16), 0x90, 60, 100);
  // A second remote on the same channel as the first: what is held is kept by remote as well as by
  // channel and note.
  held.Played(Id(0x17), 0x90, 62, 100);
  held.Played(Id(0x17), 0x80, 60, 0);  // B's Note off does not end A's note
  held.Played(Id(0x17), 0xB1, 64, 127);
  EXPECT_EQ(held.Count(Id(0x16)), 1);
  EXPECT_EQ(Text(held.Release(Id(0x16))), "80 3C 00");
  EXPECT_EQ(held.Count(Id(0x17)), 1);
  held.Played(Id(0x18), 0x90, 1, 1);
  // The releases go remote by remote: 0x17 gives its note and its pedal before 0x18 gives its
  // note. So B1 40 00 stands before 80 01 00 here, although within one remote the notes come
  // first.
  EXPECT_EQ(Text(held.ReleaseAll()), "80 3E 00, B1 40 00, 80 01 00");
  EXPECT_EQ(Text(held.ReleaseAll()), "");
}

// At the stop each holder's releases come apart, so that they can go to
// every remote but their holder: only the remotes that hold something, in
// the order of their identities; then nothing is held.
TEST(HeldNotes, ReleaseEachGivesEveryHolderItsOwnReleases) {
  HeldNotes held;
  // The highest identity plays first, so that an order by first playing would differ from the
  // expected order by identity.
  held.Played(Id(0x18), 0x90, 1, 1);
  held.Played(Id(0x16), 0x90, 60, 100);
  held.Played(Id(0x16), 0xB0, 64, 127);
  held.Played(Id(0x17), 0x90, 62, 100);
  held.Played(Id(0x17), 0x80, 62, 0);  // nothing left held
  std::vector<std::string> each;
  for (const auto& [holder, messages] : held.ReleaseEach())
    each.push_back(std::to_string(holder[15]) + ": " + Text(messages));
  // The last byte of the identity is printed in decimal: 0x16 is 22 and 0x18 is 24. There is no
  // entry for 23 (0x17), because its only note was ended before the call; a holder without
  // releases is left out rather than given an empty list.
  EXPECT_EQ(each, (std::vector<std::string>{"22: 80 3C 00, B0 40 00", "24: 80 01 00"}));
  EXPECT_TRUE(held.ReleaseEach().empty());
  EXPECT_EQ(held.Count(Id(0x16)), 0);
}

TEST(HeldNotes, PanicEndsEveryNoteThenAllNotesOffAndPedalOnEveryChannel) {
  HeldNotes held;
  held.Played(Id(0x16), 0x90, 60, 100);
  // Channels count from 0 in the low four bits of the status, so 0x9A is channel 10 and its note
  // is ended by 8A 3D 00.
  held.Played(Id(0x17), 0x9A, 61, 100);
  held.Played(Id(0x17), 0xB0, 64, 127);
  std::string expected = "80 3C 00, 8A 3D 00";
  // After the notes, every channel gets controller 123 (7B, all notes off) and then controller 64
  // (40, the pedal) with value 0. For channel 10 that is BA 7B 00, BA 40 00.
  for (int ch = 0; ch < 16; ++ch) {
    char b[32];
    std::snprintf(b, sizeof b, ", B%X 7B 00, B%X 40 00", ch, ch);
    expected += b;
  }
  // The pedal that 0x17 holds on channel 0 has no release of its own among the notes: the B0 40 00
  // of the sweep over all channels lifts it, so it appears once.
  EXPECT_EQ(Text(held.Panic()), expected);
  EXPECT_EQ(held.Count(Id(0x17)), 0);
  EXPECT_EQ(Text(held.ReleaseAll()), "") << "a panic forgets what was held";
  // With nothing held, the 32 controller messages still go out.
  EXPECT_EQ(held.Panic().size(), 32u);
}

// ---- who is connected ----

TEST(RemoteTable, RowsInJoinOrderWithCountsAndHeldNotes) {
  using namespace std::chrono_literals;
  RemoteTable table;
  HeldNotes held;
  // The table is given its times by the caller and these are fixed points, so the test needs no
  // waiting and can compare times exactly.
  const RemoteTable::Clock::time_point t0{};
  const std::chrono::system_clock::time_point wall{};
  table.Joined(Id(0x20), "2001:db8::20", t0, wall);
  table.Joined(Id(0x16), "169.254.0.16", t0 + 1s, wall + 1s);  // a smaller address, joined later
  table.Message(Id(0x20), t0 + 2s);
  table.Message(Id(0x20), t0 + 3s);
  table.Heard(Id(0x16), t0 + 4s);
  table.Message(Id(0x99), t0 + 5s);  // not connected: ignored
  // The name is given apart from joining, so a row can exist without one; the row of 0x20 keeps an
  // empty name.
  table.Named(Id(0x16), "phone-a");
  held.Played(Id(0x20), 0x90, 60, 1);
  // The same note number on another channel is another held note, so 0x20 holds two.
  held.Played(Id(0x20), 0x91, 60, 1);

  // The table itself does not keep the notes: Rows looks up each remote's count in the HeldNotes
  // it is given. The rows are a copy of the state at this moment, so they are fetched again after
  // each change.
  auto rows = table.Rows(held);
  // An assertion that ends the test, since the lines below index the rows and would read past the
  // end of a shorter list.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].address, "2001:db8::20");
  EXPECT_EQ(rows[0].name, "");
  EXPECT_EQ(rows[0].messages, 2u);
  // A message counts and also moves the time last heard: two messages, the later one at 3 s.
  EXPECT_EQ(rows[0].last_heard, t0 + 3s);
  EXPECT_EQ(rows[0].notes, 2);
  EXPECT_EQ(rows[1].name, "phone-a");
  EXPECT_EQ(rows[1].messages, 0u);
  // Heard moves the time without counting a message, so this remote is at 4 s with 0 messages.
  EXPECT_EQ(rows[1].last_heard, t0 + 4s);
  EXPECT_EQ(rows[1].since, wall + 1s);

  // Leaving and joining again starts afresh, at the end.
  table.Left(Id(0x20));
  table.Joined(Id(0x20), "2001:db8::20", t0 + 9s, wall + 9s);
  rows = table.Rows(held);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "phone-a");
  // The two messages of the first stay are gone, and 0x20 has moved from the first row to the
  // last.
  EXPECT_EQ(rows[1].messages, 0u);
}

TEST(RemoteTable, AgoTexts) {
  using namespace std::chrono_literals;
  // The times sit on both sides of each change of unit. Units are cut down, not rounded: 999 ms is
  // still "now", and 3599 s is 59 min, not an hour. A time in the future, here -5 s, also reads
  // "now" instead of giving a negative number.
  const std::pair<std::chrono::steady_clock::duration, const char*> cases[] = {
      {0s, "now"},        {999ms, "now"},        {1s, "1 s ago"},    {59s, "59 s ago"},
      {60s, "1 min ago"}, {3599s, "59 min ago"}, {3600s, "1 h ago"}, {-5s, "now"},
  };
  for (const auto& [ago, text] : cases) EXPECT_EQ(AgoText(ago), text);
}

TEST(RemoteTable, RenderedInColumnsCutToTheTerminal) {
  using namespace std::chrono_literals;
  // One hour past the clock's zero point, so that taking off the ages below stays after it.
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  RemoteRow a;
  a.name = "phone-a";
  a.address = "2001:db8::16";
  a.messages = 12;
  a.notes = 1;
  a.last_heard = now - 5s;
  RemoteRow b;
  // A remote's name can contain anything, even an escape byte that a terminal would obey. It is
  // rendered as the four visible characters \x1b. The name is then cut to 24 characters: the 17 of
  // "a-very-long-name-", those 4, and "..." for the rest.
  b.name = "a-very-long-name-\x1b[2J-of-a-tablet";
  b.name[17] = '\x1b';
  b.address = "fe80::1234:5678:9abc:def0";
  b.messages = 1234567;
  // 125 s is two full minutes and 5 s, so the row says "2 min ago".
  b.last_heard = now - 125s;
  // Stands in for formatting a wall-clock time, so that the expected text does not depend on the
  // time zone of the machine.
  auto clock = [](std::chrono::system_clock::time_point) { return std::string("20:14:03"); };

  const std::vector<std::string> wide = RenderRemoteTable({a, b}, now, 100, true, clock);
  // Each column is as wide as its longest cell or its heading, with two spaces between columns,
  // and numbers are aligned to the right. The name column is 24 wide here because of the cut name.
  EXPECT_EQ(wide, (std::vector<std::string>{
                      " NAME                      ADDRESS                    SINCE     MESSAGES  LAST HEARD  NOTES",
                      " phone-a                   2001:db8::16               20:14:03        12  5 s ago         1",
                      " a-very-long-name-\\x1b...  fe80::1234:5678:9abc:def0  20:14:03   1234567  2 min ago       0",
                  }));

  // Narrower: SINCE goes, then MESSAGES, then the line is cut.
  struct Narrow {
    std::size_t columns;
    const char* header;
    const char* row;
  } narrow[] = {
      {60, " NAME     ADDRESS       MESSAGES  LAST HEARD  NOTES",
       " phone-a  2001:db8::16        12  5 s ago         1"},
      {45, " NAME     ADDRESS       LAST HEARD  NOTES", " phone-a  2001:db8::16  5 s ago         1"},
      {40, " NAME     ADDRESS       LAST HEARD  NOT", " phone-a  2001:db8::16  5 s ago"},
  };
  // The full table for this row is 61 characters wide. At 60 SINCE is dropped, which leaves 51; at
  // 45 MESSAGES is dropped too, which leaves 41. At 40 no further column goes and the line is cut
  // to 39 characters, so NOTES becomes NOT, and spaces left at the end of the row are removed.
  for (const Narrow& n : narrow) {
    EXPECT_EQ(RenderRemoteTable({a}, now, n.columns, true, clock), (std::vector<std::string>{n.header, n.row}))
        << n.columns;
  }

  // Without rows the columns shrink to their headings, and a line of text says why the table is
  // empty.
  EXPECT_EQ(RenderRemoteTable({}, now, 100, true, clock),
            (std::vector<std::string>{" NAME  ADDRESS  SINCE  MESSAGES  LAST HEARD  NOTES", " (no remote connected)"}));
}

// A row with a state gets a STATE column; the selected row starts with ">"
// (a mark that shows without colours or attributes), whatever is cut.
TEST(RemoteTable, StatesAndTheSelectedRow) {
  using namespace std::chrono_literals;
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  auto clock = [](std::chrono::system_clock::time_point) { return std::string("20:14:03"); };
  RemoteRow a, b, c;
  a.name = "phone-a";
  a.address = "2001:db8::16";
  a.last_heard = now;
  // This row has no name, and the next one has none either; they are rendered as "-", so the
  // column is not left blank.
  b.address = "fe80::17";
  b.last_heard = now - 2s;
  b.state = "wants to join";
  c.address = "169.254.0.18";
  c.last_heard = now - 30s;
  c.state = "unreachable";
  struct Case {
    // The selected row is an index into the rows given, counted from 0, and kNoRow selects none.
    // With 40 columns STATE is cut away, but the mark stays, since it takes the place of the space
    // that starts each line.
    std::size_t selected, columns;
    std::vector<std::string> lines;
  } cases[] = {
      {kNoRow,
       100,
       {" NAME     ADDRESS       SINCE     MESSAGES  LAST HEARD  NOTES  STATE",
        " phone-a  2001:db8::16  20:14:03         0  now             0",
        " -        fe80::17      20:14:03         0  2 s ago         0  wants to join",
        " -        169.254.0.18  20:14:03         0  30 s ago        0  unreachable"}},
      {1,
       100,
       {" NAME     ADDRESS       SINCE     MESSAGES  LAST HEARD  NOTES  STATE",
        " phone-a  2001:db8::16  20:14:03         0  now             0",
        ">-        fe80::17      20:14:03         0  2 s ago         0  wants to join",
        " -        169.254.0.18  20:14:03         0  30 s ago        0  unreachable"}},
      {0,
       40,
       {" NAME     ADDRESS       LAST HEARD  NOT", ">phone-a  2001:db8::16  now", " -        fe80::17      2 s ago",
        " -        169.254.0.18  30 s ago"}},
      // A selection past the end marks nothing.
      {3,
       100,
       {" NAME     ADDRESS       SINCE     MESSAGES  LAST HEARD  NOTES  STATE",
        " phone-a  2001:db8::16  20:14:03         0  now             0",
        " -        fe80::17      20:14:03         0  2 s ago         0  wants to join",
        " -        169.254.0.18  20:14:03         0  30 s ago        0  unreachable"}},
  };
  // The first row has no state, so its line ends after NOTES without padding for the column that
  // the other rows need.
  for (const Case& k : cases)
    EXPECT_EQ(RenderRemoteTable({a, b, c}, now, k.columns, true, clock, k.selected), k.lines)
        << k.selected << " at " << k.columns;
  // Without states there is no STATE column; a selection still shows.
  EXPECT_EQ(RenderRemoteTable({a}, now, 100, true, clock, 0),
            (std::vector<std::string>{" NAME     ADDRESS       SINCE     MESSAGES  LAST HEARD  NOTES",
                                      ">phone-a  2001:db8::16  20:14:03         0  now             0"}));
}

// An unreachable remote is marked until it is heard from again.
TEST(RemoteTable, UnreachableUntilHeardFromAgain) {
  using namespace std::chrono_literals;
  RemoteTable table;
  HeldNotes held;
  const RemoteTable::Clock::time_point t0{};
  table.Joined(Id(0x16), "2001:db8::16", t0, {});
  table.Joined(Id(0x17), "2001:db8::17", t0, {});
  EXPECT_FALSE(table.Unreachable(Id(0x99))) << "not connected";
  // The result tells whether the mark is new. It is true once for each time the remote becomes
  // unreachable, so a caller can act on the change and not on each repeated report.
  EXPECT_TRUE(table.Unreachable(Id(0x16)));
  EXPECT_FALSE(table.Unreachable(Id(0x16))) << "marked already";
  auto rows = table.Rows(held);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "unreachable");
  EXPECT_EQ(rows[1].state, "");
  // Heard from, by a message or a reconnect: the mark goes, once.
  EXPECT_TRUE(table.Message(Id(0x16), t0 + 1s));
  // Message and Heard return whether they took a mark away, so a second message in a row gives
  // false.
  EXPECT_FALSE(table.Message(Id(0x16), t0 + 2s));
  EXPECT_EQ(table.Rows(held)[0].state, "");
  // A remote that was heard from can be marked again, and the result is true again.
  EXPECT_TRUE(table.Unreachable(Id(0x16)));
  EXPECT_TRUE(table.Heard(Id(0x16), t0 + 3s));
  EXPECT_FALSE(table.Heard(Id(0x16), t0 + 4s));
  // The time last heard moves on with every call, also when there was no mark to take away.
  EXPECT_EQ(table.Rows(held)[0].last_heard, t0 + 4s);
  // Leaving and joining again starts unmarked.
  EXPECT_TRUE(table.Unreachable(Id(0x17)));
  // The mark belongs to the row, so it goes when the row does; the new row starts with an empty
  // state.
  table.Left(Id(0x17));
  table.Joined(Id(0x17), "2001:db8::17", t0, {});
  EXPECT_EQ(table.Rows(held)[1].state, "");
}

// --forget-unreachable's clock: a remote that stays unreachable for the
// time is forgotten once; one heard from meanwhile is not.
TEST(UnreachableTimer, ForgetsWhatStaysUnreachableForTheTime) {
  using namespace std::chrono_literals;
  // The mutex guards the list, which the timer's callback fills while this thread waits. These
  // three are declared before the timer, so they are destroyed after it and outlast the callback's
  // references to them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<RemoteId, UnreachableTimer::Clock::time_point>> forgotten;
  UnreachableTimer timer(300ms, [&](const RemoteId& id) {
    std::lock_guard<std::mutex> hold(mutex);
    // The time is taken in the callback itself, so the check below measures when the remote was
    // forgotten and not when this thread woke up.
    forgotten.emplace_back(id, UnreachableTimer::Clock::now());
    changed.notify_all();
  });
  // Waits until n remotes in all have been forgotten since the start of the test, not n more. It
  // returns whether that happened in time; the condition is tested again at each wake-up, so a
  // stray one does no harm.
  auto wait_for = [&](std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, within, [&] { return forgotten.size() >= n; });
  };
  const auto start = UnreachableTimer::Clock::now();
  timer.Unreachable(Id(0x16), start);
  timer.Unreachable(Id(0x17), start);
  timer.Unreachable(Id(0x16), start + 200ms);  // its clock runs already: unchanged
  // Ends the clock of 0x17 before its 300 ms are over, so only 0x16 is left to be forgotten.
  timer.Heard(Id(0x17));
  // The 10 s are only a limit for a busy machine; the wait ends as soon as the callback has run.
  ASSERT_TRUE(wait_for(1, 10s));
  {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(forgotten[0].first, Id(0x16));
    // Only the lower bound is checked: the timer must not be early, but how late it runs depends
    // on the load of the machine.
    EXPECT_GE(forgotten[0].second - start, 300ms);
  }
  // Here the full 600 ms pass in the good case. That is twice the timer's time, so a second call
  // for 0x16 or a late one for 0x17 would show.
  EXPECT_FALSE(wait_for(2, 600ms)) << "0x17 was heard from, and 0x16 is forgotten once";
  // Unreachable since long ago: forgotten at once.
  timer.Unreachable(Id(0x18), UnreachableTimer::Clock::now() - 1s);
  ASSERT_TRUE(wait_for(2, 10s));
  // Stopped: nothing more.
  timer.Unreachable(Id(0x19), UnreachableTimer::Clock::now());
  // Stopped while 0x19 still has nearly all of its 300 ms to run, so its clock is pending at this
  // point.
  timer.Stop();
  // Longer than the 300 ms that 0x19 would have needed. The lock is taken only after the sleep, so
  // a callback that did run could still record its remote and fail the check.
  std::this_thread::sleep_for(500ms);
  std::lock_guard<std::mutex> hold(mutex);
  ASSERT_EQ(forgotten.size(), 2u);
  EXPECT_EQ(forgotten[1].first, Id(0x18));
}

// ---- --ask ----

TEST(JoinRequests, WaitingRemotesAreListedOnceAndAdmittedOnesLetIn) {
  using namespace std::chrono_literals;
  JoinRequests requests;
  const JoinRequests::Clock::time_point t0{};
  const std::chrono::system_clock::time_point wall{};
  // Asked again and again: one row, said once, its last request heard.
  JoinRequests::Answer first = requests.Asked(Id(0x16), "2001:db8::16", t0, wall);
  EXPECT_FALSE(first.admitted);
  EXPECT_TRUE(first.listed);
  EXPECT_TRUE(first.new_row);
  for (int i = 1; i <= 3; ++i) {
    const auto again = requests.Asked(Id(0x16), "2001:db8::16", t0 + i * 1s, wall);
    EXPECT_FALSE(again.admitted);
    EXPECT_TRUE(again.listed);
    EXPECT_FALSE(again.new_row) << i;
  }
  requests.Asked(Id(0x17), "2001:db8::17", t0 + 3s, wall + 3s);
  // Rows takes the current time because it leaves out remotes that have stopped asking, as checked
  // further down.
  auto rows = requests.Rows(t0 + 3s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].address, "2001:db8::16");
  EXPECT_EQ(rows[0].id, Id(0x16));
  EXPECT_EQ(rows[0].state, "wants to join");
  // Repeated requests move the time last heard, from t0 to t0 + 3s, while the time in "since"
  // stays that of the first request.
  EXPECT_EQ(rows[0].last_heard, t0 + 3s);
  EXPECT_EQ(rows[0].since, wall);
  EXPECT_EQ(rows[1].address, "2001:db8::17");

  // Admitted: its row says so until it joins, and its next request is let in.
  EXPECT_EQ(requests.Admit(Id(0x16)), JoinRequests::Admitted::kWaiting);
  EXPECT_EQ(requests.Admit(Id(0x16)), JoinRequests::Admitted::kAlready);
  EXPECT_EQ(requests.Rows(t0 + 3s)[0].state, "admitted");
  EXPECT_TRUE(requests.Asked(Id(0x16), "2001:db8::16", t0 + 4s, wall).admitted);
  // Being let in does not remove the row; joining does. The admission itself stays, which the next
  // request shows.
  requests.Joined(Id(0x16));
  rows = requests.Rows(t0 + 4s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].address, "2001:db8::17");
  // Remembered after it joined (and left): let in again, with no row.
  const auto back = requests.Asked(Id(0x16), "2001:db8::16", t0 + 5s, wall);
  EXPECT_TRUE(back.admitted);
  EXPECT_FALSE(back.new_row);
  EXPECT_EQ(requests.Rows(t0 + 5s).size(), 1u);
  // Admitted ahead, before it asks.
  EXPECT_EQ(requests.Admit(Id(0x20)), JoinRequests::Admitted::kAhead);
  EXPECT_TRUE(requests.Asked(Id(0x20), "2001:db8::20", t0 + 5s, wall).admitted);
  // Admission is kept by remote: 0x17 still waits, although two others were admitted.
  EXPECT_FALSE(requests.IsAdmitted(Id(0x17)));

  // One that stops asking leaves the list; asking again lists it anew.
  EXPECT_EQ(requests.Rows(t0 + 12s).size(), 1u);
  EXPECT_TRUE(requests.Rows(t0 + 13s).empty());
  EXPECT_TRUE(requests.Asked(Id(0x17), "2001:db8::17", t0 + 14s, wall).new_row);
  // Dropped by hand: listed again at its next request.
  EXPECT_TRUE(requests.Drop(Id(0x17)));
  EXPECT_FALSE(requests.Drop(Id(0x17)));
  EXPECT_TRUE(requests.Asked(Id(0x17), "2001:db8::17", t0 + 15s, wall).new_row);
}

// A flood of requests from forged addresses: at most kMostWaiting rows; the
// rest are refused without a row, said once until the list has room again.
TEST(JoinRequests, TheListIsBounded) {
  using namespace std::chrono_literals;
  JoinRequests requests;
  const JoinRequests::Clock::time_point t0{};
  const std::chrono::system_clock::time_point wall{};
  // Spreads n over the last four bytes, highest first, so that each number gives a different
  // identity: 258 ends in 00 00 01 02. The first bytes differ from those of Id, so these never
  // meet the other remotes of the test.
  auto forged = [](unsigned n) {
    RemoteId id{};
    id[0] = 0xFE;
    id[1] = 0x80;
    id[12] = static_cast<std::uint8_t>(n >> 24);
    id[13] = static_cast<std::uint8_t>(n >> 16);
    id[14] = static_cast<std::uint8_t>(n >> 8);
    id[15] = static_cast<std::uint8_t>(n);
    return id;
  };
  int listed = 0, said_full = 0;
  for (unsigned n = 0; n < 10000; ++n) {
    // The 10000 requests lie one microsecond apart, 10 ms in all, so no row grows old and makes
    // room during the flood.
    const auto answer = requests.Asked(forged(n), "fe80::x", t0 + std::chrono::microseconds(n), wall);
    EXPECT_FALSE(answer.admitted);
    // Each flag adds 0 or 1, so the sums count the new rows and the times that the full list is
    // reported.
    listed += answer.new_row;
    said_full += answer.say_full;
  }
  EXPECT_EQ(listed, static_cast<int>(JoinRequests::kMostWaiting));
  EXPECT_EQ(said_full, 1);
  EXPECT_EQ(requests.Rows(t0 + 1s).size(), JoinRequests::kMostWaiting);
  // The musician can still admit a remote that could not be listed.
  EXPECT_EQ(requests.Admit(Id(0x16)), JoinRequests::Admitted::kAhead);
  // An admitted remote needs no row, so the full list does not keep it out.
  EXPECT_TRUE(requests.Asked(Id(0x16), "2001:db8::16", t0 + 1s, wall).admitted);
  // Once the forged ones stop asking, there is room again, and a full list
  // is said again.
  const auto later = requests.Asked(Id(0x17), "2001:db8::17", t0 + 11s, wall);
  EXPECT_TRUE(later.new_row);
  EXPECT_EQ(requests.Rows(t0 + 11s).size(), 1u);
  // 0x17 still has its row, the forged remotes take the rest, and the first one without room
  // reports the full list; those after it are silent. This needs kMostWaiting to be at most 100,
  // or the 100 requests would not fill the list.
  for (unsigned n = 0; n < 100; ++n) said_full += requests.Asked(forged(n), "fe80::x", t0 + 12s, wall).say_full;
  EXPECT_EQ(said_full, 2);
}

// The engine's refusal lines for waiting remotes are not shown; other
// refusals and their count lines are, as long as a shown refusal was
// counted in them.
TEST(JoinRequests, QuietRefusalsKeepOnlyTheLinesOfOtherRefusals) {
  using D = QuietRefusals::Decision;
  // One decision about a remote, followed by the engine's lines that come after it. A step without
  // lines stands for a refusal that the engine only counts and reports later.
  struct Step {
    D decided;
    std::vector<std::pair<std::string, bool>> lines;  // the engine's lines after it, shown or not
  };
  const std::string waiting = "Refused remote fe80::17/1802: waiting to be admitted (--ask)\n";
  const std::string stranger = "Refused remote 2001:db8::99/1802: not in --allow\n";
  const std::vector<Step> steps = {
      {D::kRefusedQuietly, {{waiting, false}}},
      {D::kRefused, {{stranger, true}}},
      {D::kAdmitted, {{"New remote: 2001:db8::16/1802 !\n", true}}},
      // Over the engine's lines a second: refusals counted, not shown.
      {D::kRefusedQuietly, {}},
      {D::kRefusedQuietly, {}},
      // A count of waiting remotes only: not shown.
      {D::kRefusedQuietly, {{"2 more refused remotes not shown.\n", false}, {waiting, false}}},
      {D::kRefused, {}},
      {D::kRefusedQuietly, {}},
      // A shown refusal among those counted: the count is shown.
      {D::kRefusedQuietly, {{"3 more refused remotes not shown.\n", true}, {waiting, false}}},
      {D::kRefused, {{stranger, true}}},
  };
  // One object goes through all the steps, because what was decided in the steps without lines
  // settles whether a later count line is shown.
  QuietRefusals quiet;
  int i = 0;
  for (const Step& s : steps) {
    // The decision is passed on before its lines are judged, and also when there are none: a
    // refusal to be shown that printed nothing is what makes the later count line appear.
    quiet.Decided(s.decided);
    for (const auto& [line, shown] : s.lines) EXPECT_EQ(quiet.Shown(line), shown) << "step " << i << ": " << line;
    ++i;
  }
  // A line that is not about refusals passes through unchanged.
  EXPECT_TRUE(quiet.Shown("Control packet: CONNECT/KoTU\n"));
}

// ---- who may connect ----

std::array<std::uint8_t, 16> Address(const std::string& text) {
  const auto bytes = ParseIpAddress(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  // A function that returns a value cannot use ASSERT_TRUE, so a bad text is recorded as a failure
  // above and the test goes on with 16 zero bytes instead of reading an empty optional.
  return bytes.value_or(std::array<std::uint8_t, 16>{});
}

TEST(AdmissionRules, AddressTextsAreParsed) {
  struct Case {
    const char* text;
    const char* hex;  // nullptr: not an address
  } cases[] = {
      {"2001:db8::16", "20010db8000000000000000000000016"},
      {"fe80::1", "fe800000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"::1", "00000000000000000000000000000001"},
      {"1::", "00010000000000000000000000000000"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1:2:3:4:5:6::8", "00010002000300040005000600000008"},
      {"FE80::ABCD", "fe80000000000000000000000000abcd"},
      {"::ffff:192.0.2.7", "00000000000000000000ffffc0000207"},
      {"192.0.2.7", "00000000000000000000ffffc0000207"},
      {"0.0.0.0", "00000000000000000000ffff00000000"},
      {"255.255.255.255", "00000000000000000000ffffffffffff"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"g::", nullptr},
      {"1:", nullptr},
      {":1", nullptr},
      {"1:::2", nullptr},
      {"fe80::1%eth0", nullptr},
      {"192.0.2", nullptr},
      {"192.0.2.256", nullptr},
      {"192.0.2.07", nullptr},
      {"192.0.2.7.", nullptr},
      {"1.2.3.4.5", nullptr},
      {"", nullptr},
      {"studio.local", nullptr},
  };
  for (const Case& c : cases) {
    const auto bytes = ParseIpAddress(c.text);
    if (c.hex == nullptr) {
      EXPECT_FALSE(bytes.has_value()) << c.text;
      // There are no bytes to compare for a text that is refused, and c.hex is null.
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << c.text;
    std::string hex;
    char b[3];
    for (std::uint8_t byte : *bytes) {
      std::snprintf(b, sizeof b, "%02x", byte);
      hex += b;
    }
    EXPECT_EQ(hex, c.hex) << c.text;
  }
}

// A prefix is compared bit by bit and need not end at a byte. For 2001:db8::/33 the last bit is
// the top one of the third group: 0 in 7fff, which matches, and 1 in 8000, which does not. For
// fe80::/10 the first ten bits of febf agree, while fec0 differs in the tenth.
TEST(AdmissionRules, PrefixesMatchTheirNetworkAndIpv4AlsoItsMappedForm) {
  struct Case {
    const char* prefix;
    const char* address;
    bool contained;
  } cases[] = {
      {"2001:db8::/64", "2001:db8::16", true},
      {"2001:db8::/64", "2001:db8:0:1::16", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"2001:db8::16", "2001:db8::16", true},  // no length: the one address
      {"2001:db8::16", "2001:db8::17", false},
      {"::/0", "192.0.2.7", true},
      {"192.0.2.0/24", "::ffff:192.0.2.7", true},
      {"192.0.2.0/24", "192.0.2.255", true},
      {"192.0.2.0/24", "192.0.3.1", false},
      {"192.0.2.0/24", "::192.0.2.7", false},         // not the mapped form
      {"192.0.2.0/24", "2001:db8::c000:207", false},  // nor an IPv6 one with those bytes
      {"169.254.0.0/16", "169.254.0.16", true},
      {"169.254.0.16/32", "169.254.0.17", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"::ffff:192.0.2.0/120", "192.0.2.9", true},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto prefix = ParsePrefix(c.prefix, &why);
    ASSERT_TRUE(prefix.has_value()) << c.prefix << ": " << why;
    // Contains takes a pointer to the address bytes. The array that Address returns lives until
    // the end of this full expression, so the pointer is valid during the call.
    EXPECT_EQ(prefix->Contains(Address(c.address).data()), c.contained) << c.prefix << " " << c.address;
  }
}

TEST(AdmissionRules, BadPrefixesSayWhy) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"192.0.2.1/24", "'192.0.2.1/24' has bits set beyond its length (a network is written like 192.0.2.0/24)"},
      {"2001:db8::1/64", "'2001:db8::1/64' has bits set beyond its length (a network is written like 192.0.2.0/24)"},
      {"192.0.2.0/33", "the length after '/' must be a number from 0 to 32"},
      {"2001:db8::/129", "the length after '/' must be a number from 0 to 128"},
      {"2001:db8::/", "the length after '/' must be a number from 0 to 128"},
      {"2001:db8::/-1", "the length after '/' must be a number from 0 to 128"},
      {"192.0.2.0/24x", "the length after '/' must be a number from 0 to 32"},
      {"studio/24", "'studio' is not an IPv4 or IPv6 address"},
      {"", "'' is not an IPv4 or IPv6 address"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ParsePrefix(c.text, &why).has_value()) << c.text;
    // The whole text is compared, since it is what a user sees after a mistake on the command
    // line.
    EXPECT_EQ(why, c.why) << c.text;
  }
}

TEST(AdmissionRules, RefusalReasons) {
  std::string why;
  // By default every address, up to 256 at once.
  AdmissionRules rules;
  // The default limit alone is enough for a check to be needed, even with no networks listed.
  EXPECT_FALSE(rules.AdmitsEveryone());
  // The number is that of the remotes connected already, without the new one: with 255 there is
  // room for the 256th, with 256 there is none. An empty reason means admitted.
  EXPECT_EQ(rules.RefusalReason(Address("203.0.113.1").data(), 255), "");
  EXPECT_EQ(rules.RefusalReason(Address("203.0.113.1").data(), 256), "already 256 remotes (--max-remotes 256)");
  AdmissionRules unlimited;
  // 0 means no limit, not that no remote may connect.
  unlimited.max_remotes = 0;
  EXPECT_FALSE(unlimited.AdmitsEveryone());  // a forged source is still refused
  unlimited.admit_unknown = true;
  EXPECT_TRUE(unlimited.AdmitsEveryone());
  EXPECT_EQ(unlimited.RefusalReason(Address("203.0.113.1").data(), 100000), "");

  // The results are read without a check because both texts are valid prefixes; why is passed only
  // because ParsePrefix takes it.
  rules.allow = {*ParsePrefix("2001:db8::/64", &why), *ParsePrefix("192.0.2.0/24", &why)};
  rules.max_remotes = 2;
  EXPECT_FALSE(rules.AdmitsEveryone());
  // An address must lie in one of the networks, and then there must be room. The message gives the
  // real number connected, which can be above the limit, as with 5 remotes and a limit of 2.
  struct Case {
    const char* address;
    int connected;
    const char* reason;
  } cases[] = {
      {"2001:db8::16", 0, ""},
      {"192.0.2.7", 1, ""},
      {"2001:db8::16", 2, "already 2 remotes (--max-remotes 2)"},
      {"2001:db8::16", 5, "already 5 remotes (--max-remotes 2)"},
      {"2001:db8:1::16", 0, "not in --allow"},
      {"198.51.100.1", 2, "not in --allow"},  // the network is named first
  };
  for (const Case& c : cases)
    EXPECT_EQ(rules.RefusalReason(Address(c.address).data(), c.connected), c.reason) << c.address;

  // --ask alone is a check: the hub asks the musician.
  AdmissionRules ask;
  ask.max_remotes = 0;
  ask.ask = true;
  EXPECT_FALSE(ask.AdmitsEveryone());
  // Allows looks only at the networks, not at the number connected or at ask. An empty list of
  // networks allows every address.
  EXPECT_TRUE(ask.Allows(Address("203.0.113.1").data()));
  EXPECT_TRUE(rules.Allows(Address("2001:db8::16").data()));
  EXPECT_FALSE(rules.Allows(Address("2001:db8:1::16").data()));

  AdmissionRules only_limit;
  only_limit.max_remotes = 1;
  EXPECT_EQ(only_limit.RefusalReason(Address("fe80::1").data(), 0), "");
  // The word is in the singular for one remote.
  EXPECT_EQ(only_limit.RefusalReason(Address("fe80::1").data(), 1), "already 1 remote (--max-remotes 1)");
}

TEST(AdmissionRules, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    // The number of --allow options accepted. For a case with an error, this and max_remotes are
    // not looked at, so they are just 0 there.
    std::size_t prefixes;
    int max_remotes;
    const char* error;  // nullptr: accepted
    // These two have defaults, so that the cases that do not concern them can leave them out.
    bool ask = false;
    int forget_unreachable = 0;
  } cases[] = {
      {{}, 0, 256, nullptr},
      {{"--ask"}, 0, 256, nullptr, true},
      {{"--ask", "--allow", "fe80::/10", "--max-remotes", "1"}, 1, 1, nullptr, true},
      {{"--ask=yes"}, 0, 0, "option '--ask' doesn't allow an argument"},
      {{"--forget-unreachable", "30"}, 0, 256, nullptr, false, 30},
      {{"--forget-unreachable=0"}, 0, 256, nullptr},
      {{"--forget-unreachable=86400"}, 0, 256, nullptr, false, 86400},
      {{"--forget-unreachable", "-1"},
       0,
       0,
       "--forget-unreachable must be a number of seconds from 0 to 86400, not '-1'"},
      {{"--forget-unreachable", "1m"},
       0,
       0,
       "--forget-unreachable must be a number of seconds from 0 to 86400, not '1m'"},
      {{"--forget-unreachable"}, 0, 0, "option '--forget-unreachable' requires an argument"},
      {{"--allow", "2001:db8::/64"}, 1, 256, nullptr},
      {{"--allow=192.0.2.0/24", "--allow", "fe80::/10", "--max-remotes=4"}, 2, 4, nullptr},
      {{"--max-remotes", "1"}, 0, 1, nullptr},
      {{"--max-remotes", "0"}, 0, 0, nullptr},
      {{"--max-remotes", "100000"}, 0, 100000, nullptr},
      {{"--max-remotes", "-1"}, 0, 0, "--max-remotes must be a number from 0 to 100000, not '-1'"},
      {{"--max-remotes", "many"}, 0, 0, "--max-remotes must be a number from 0 to 100000, not 'many'"},
      {{"--max-remotes", "4x"}, 0, 0, "--max-remotes must be a number from 0 to 100000, not '4x'"},
      {{"--max-remotes=100001"}, 0, 0, "--max-remotes must be a number from 0 to 100000, not '100001'"},
      {{"--max-remotes=99999999999"}, 0, 0, "--max-remotes must be a number from 0 to 100000, not '99999999999'"},
      {{"--max-remotes"}, 0, 0, "option '--max-remotes' requires an argument"},
      {{"--allow", "192.0.2.1/24"},
       0,
       0,
       "--allow: '192.0.2.1/24' has bits set beyond its length (a network is written like 192.0.2.0/24)"},
      {{"--allow=phone"}, 0, 0, "--allow: 'phone' is not an IPv4 or IPv6 address"},
  };
  // The ends of the ranges are tested from both sides: 100000 remotes are accepted and 100001 are
  // not. 99999999999 does not fit in 32 bits and must be refused, not wrapped to a smaller number.
  // Trailing characters, as in 4x and 1m, also make a number invalid.
  for (const Case& c : cases) {
    // The first argument is the program's name, as in main, so the options start at the second.
    std::vector<std::string> args = {"kotu-hub"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string error;
    const auto options = ParseArgs(args, &error);
    // Names the case in failure messages. The empty list is handled apart because front() needs at
    // least one element.
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    if (c.error != nullptr) {
      EXPECT_FALSE(options.has_value()) << shown;
      EXPECT_EQ(error, c.error) << shown;
      // After an error there are no options to read.
      continue;
    }
    ASSERT_TRUE(options.has_value()) << shown << ": " << error;
    EXPECT_EQ(options->admission.ask, c.ask) << shown;
    EXPECT_EQ(options->forget_unreachable, c.forget_unreachable) << shown;
    // Repeated --allow options add up, in both spellings: one with "=" and one with a separate
    // argument give two prefixes.
    EXPECT_EQ(options->admission.allow.size(), c.prefixes) << shown;
    EXPECT_EQ(options->admission.max_remotes, c.max_remotes) << shown;
  }
}

}  // namespace
}  // namespace kotu_hub
