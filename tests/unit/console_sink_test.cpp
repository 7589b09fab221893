// The engine's console lines, with and without the host's console-line sink.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/console.h"
#include "host/bridge.h"
#include "host/kotu_c.h"
#include "host/kotu_cli.h"
#include "tests/unit/thread_allocations.h"

namespace kotu_native {
namespace {

// The sanitizers' runtime makes write calls of its own (AddressSanitizer
// probes memory through a pipe), so the count means something only without
// them.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KOTU_COUNT_WRITES 1
#endif

#ifdef KOTU_COUNT_WRITES
// Write-like system calls of the calling thread so far.
std::uint64_t WriteCalls() {
  // The kernel keeps this file for each thread, so writes by other threads do not count. Reading
  // it takes read calls, which are not part of syscw, so measuring does not disturb the count. The
  // result is 0 if the file cannot be opened.
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  // Extraction stops at white space, so the colon stays part of the key and has to be in the
  // comparison.
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return 0;
}
#endif

using KoTUCLI::ConsoleLineKind;
using KoTUCLI::ConsoleStream;

// One call of the sink. The text is copied because a string_view owns no bytes and the comparison
// comes after the printing call has returned. The defaulted comparison lets whole vectors of calls
// be checked at once, order included.
struct Handed {
  ConsoleStream stream;
  ConsoleLineKind kind;
  std::string text;
  bool operator==(const Handed&) const = default;
};

// The lines below, printed by the calling thread.
void PrintTheLines() {
  // The four lines cover both kinds and both streams.
  PrintLine(LineKind::Traffic, "Received %i bytes.\n", 3);
  PrintLine(LineKind::Event, "New remote: %s/%hu !\n", "2001:db8::10", static_cast<unsigned short>(4000));
  // The error number is passed as an argument, not taken from errno. The line gets a colon, the
  // system's text for the number and a newline, as perror would write it.
  PrintErrorLine("Cannot create auto-discover socket.", ENOENT);
  // It has no newline, and none may be added: the expected texts end directly after the full stop.
  PrintLine(LineKind::Event, "Exiting master.");
}

TEST(ConsoleLines, WithoutASinkTheyArePrintedAsPrintfAndPerrorPrintThem) {
  KoTUCLI::KoTU component;  // no sink set
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PrintTheLines();
  // What stdio still holds in its buffer has to reach the capture before it is read.
  std::fflush(stdout);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Received 3 bytes.\nNew remote: 2001:db8::10/4000 !\nExiting master.");
  EXPECT_EQ(err, "Cannot create auto-discover socket.: No such file or directory\n");
}

TEST(ConsoleLines, WithASinkEachLineIsHandedOverWholeAndNothingIsPrinted) {
  KoTUCLI::KoTU component;
  std::vector<Handed> handed;
  component.ConsoleLineCallback = [&](ConsoleStream s, ConsoleLineKind k, std::string_view t) {
    handed.push_back({s, k, std::string(t)});
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PrintTheLines();
  const std::string long_text(10000, 'x');  // longer than the line buffer
  // The prefix has 16 bytes, so with the 10000 and the newline the line is 10017 bytes long. It
  // must arrive in one call, neither cut nor split.
  PrintLine(LineKind::Event, "Control packet: %s\n", long_text.c_str());
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::vector<Handed> expected = {
      {ConsoleStream::Output, ConsoleLineKind::Traffic, "Received 3 bytes.\n"},
      {ConsoleStream::Output, ConsoleLineKind::Event, "New remote: 2001:db8::10/4000 !\n"},
      {ConsoleStream::Error, ConsoleLineKind::Event,
       "Cannot create auto-discover socket.: No such file or directory\n"},
      {ConsoleStream::Output, ConsoleLineKind::Event, "Exiting master."},
      {ConsoleStream::Output, ConsoleLineKind::Event, "Control packet: " + long_text + "\n"},
  };
  EXPECT_EQ(handed, expected);
}

// The slot is looked at for each line as it is printed, so the same component sends "one" to
// stdout, "two" to the sink and "three" to stdout again.
TEST(ConsoleLines, ASinkSetOrClearedLaterTakesTheLinesFromThenOn) {
  KoTUCLI::KoTU component;
  std::vector<std::string> handed;
  testing::internal::CaptureStdout();
  PrintLine(LineKind::Event, "one\n");
  component.ConsoleLineCallback = [&](ConsoleStream, ConsoleLineKind, std::string_view t) { handed.emplace_back(t); };
  PrintLine(LineKind::Event, "two\n");
  component.ConsoleLineCallback = nullptr;
  PrintLine(LineKind::Event, "three\n");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\nthree\n");
  EXPECT_EQ(handed, std::vector<std::string>{"two\n"});
}

TEST(ConsoleLines, AThrowingSinkIsContainedAndItsLineStillPrinted) {
  KoTUCLI::KoTU component;
  component.ConsoleLineCallback = [](ConsoleStream, ConsoleLineKind, std::string_view) {
    throw std::runtime_error("log full");
  };
  // A failing MIDI callback is reported through the sink, which fails too.
  component.SendMidiMessageCallback = [](int, int, int) { throw std::runtime_error("synth gone"); };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PrintLine(LineKind::Traffic, "Received %i bytes.\n", 3);
  PrintErrorLine("Error converting IP address", EINVAL);
  KoTUCLI::send_midi_message(0x90, 60, 100);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Received 3 bytes.\n");
  // Each of the three lines meets the failing sink once. That failure is written straight to
  // stderr and not offered to the sink again, which would fail without end. It comes before the
  // line it belongs to, as the error line and the MIDI callback's report show; the traffic line
  // itself went to stdout.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Host callback ConsoleLineCallback failed: log full\n"
            "Host callback ConsoleLineCallback failed: log full\n"
            "Error converting IP address: Invalid argument\n"
            "Host callback ConsoleLineCallback failed: log full\n"
            "Host callback SendMidiMessageCallback failed: synth gone\n");
}

TEST(ConsoleLines, HandingLinesToASinkNeitherAllocatesNorWrites) {
  KoTUCLI::KoTU component;
  std::size_t lines = 0, bytes = 0;
  // The sink only counts, so that no allocation or write of its own can appear in the figures
  // measured below.
  component.ConsoleLineCallback = [&](ConsoleStream, ConsoleLineKind, std::string_view t) {
    ++lines;
    bytes += t.size();
  };
  // Whatever the first line may set up once is paid for here, before the counters are read. The
  // sink has counted this line as well: one line of 8 bytes.
  PrintLine(LineKind::Event, "warm-up\n");
#ifdef KOTU_COUNT_WRITES
  const std::uint64_t writes = WriteCalls();
#endif
  // Read after the write count, because opening and reading a file may allocate. For the same
  // reason the allocations are compared first after the loop, before WriteCalls runs again.
  const std::uint64_t allocations = kotu::testing::ThreadAllocations();
  for (int i = 0; i < 10000; ++i) {
    PrintLine(LineKind::Traffic, "Note on (channel: %i, note: %u, velocity: %u)\n", 1, 60u, 100u);
    PrintErrorLine("Cannot bind", ENOENT);
  }
  EXPECT_EQ(kotu::testing::ThreadAllocations() - allocations, 0u);
#ifdef KOTU_COUNT_WRITES
  EXPECT_EQ(WriteCalls() - writes, 0u);
#endif
  // Two lines in each of 10000 rounds, and the warm-up line.
  EXPECT_EQ(lines, 20001u);
  // The lines have 46 and 39 bytes, so the sum is 8 + 10000 * 85 = 850008. It proves that the
  // lines were really handed over whole, without which the zero counts above would mean little.
  EXPECT_EQ(bytes, 8u + 10000u * (std::string_view("Note on (channel: 1, note: 60, velocity: 100)\n").size() +
                                  std::string_view("Cannot bind: No such file or directory\n").size()));
}

// A sink is handed only the kinds of line it wants; without a sink, what it
// would want changes nothing and every line is printed.
TEST(ConsoleLines, ASinkIsHandedOnlyTheKindsItWantsAndWithoutOneAllArePrinted) {
  using KoTUCLI::ConsoleLineKinds;
  // These are the five lines in the form a sink gets them. Each case lists the ones that should
  // pass its filter, in the order of printing.
  const Handed traffic = {ConsoleStream::Output, ConsoleLineKind::Traffic, "Received 3 bytes.\n"};
  const Handed event = {ConsoleStream::Output, ConsoleLineKind::Event, "New remote: 2001:db8::10/4000 !\n"};
  const Handed error = {ConsoleStream::Error, ConsoleLineKind::Event,
                        "Cannot create auto-discover socket.: No such file or directory\n"};
  const Handed last = {ConsoleStream::Output, ConsoleLineKind::Event, "Exiting master."};
  const Handed decoded = {ConsoleStream::Output, ConsoleLineKind::Traffic,
                          "Note on (channel: 16, note: 127, velocity: 0)\n"};
  struct Case {
    ConsoleLineKinds wanted;
    std::vector<Handed> handed;
  } cases[] = {
      {ConsoleLineKinds::All, {traffic, event, error, last, decoded}},
      {ConsoleLineKinds::Events, {event, error, last}},
      {ConsoleLineKinds::Traffic, {traffic, decoded}},
      {ConsoleLineKinds::None, {}},
  };
  for (const Case& c : cases) {
    KoTUCLI::KoTU component;
    std::vector<Handed> handed;
    // Set before the sink, so the sink never sees a line under another setting.
    component.ConsoleLinesWanted = c.wanted;
    component.ConsoleLineCallback = [&](ConsoleStream s, ConsoleLineKind k, std::string_view t) {
      handed.push_back({s, k, std::string(t)});
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    PrintTheLines();
    // Traffic lines can be printed through PrintLine and through PrintTraffic. The first of the
    // five takes one way and this last one the other, so both must follow the filter.
    PrintTraffic("Note on (channel: %i, note: %u, velocity: %u)\n", 16, 127u, 0u);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "an unwanted line is not printed either";
    EXPECT_EQ(handed, c.handed) << "wanted " << static_cast<unsigned>(c.wanted);

    // The same component without its sink prints every line.
    component.ConsoleLineCallback = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    PrintTheLines();
    PrintTraffic("Note on (channel: %i, note: %u, velocity: %u)\n", 16, 127u, 0u);
    std::fflush(stdout);
    // Only the error line belongs on stderr; the other four make up stdout in the order they were
    // printed. The setting of the case is still in place, even None, and must have no effect now.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), error.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), traffic.text + event.text + last.text + decoded.text)
        << "wanted " << static_cast<unsigned>(c.wanted);
  }
}

// The C interface's sink: the same lines, as (stream, kind, bytes, length).
struct CLines {
  // A C callback is a plain function pointer and cannot carry an object, so the function is static
  // and gets its object back through the user pointer. The object must stay alive for as long as
  // the callback is set.
  std::vector<std::string> seen;
  static void KOTU_CALL On(void* user, int stream, int kind, const char* text, int length) {
    // The text is taken by its length, so the record does not depend on a terminator after it.
    static_cast<CLines*>(user)->seen.push_back(std::to_string(stream) + " " + std::to_string(kind) + " " +
                                               std::string(text, static_cast<std::size_t>(length)));
  }
};

// The numbers in the expected records are the stream, 1 for output and 2 for error, and then the
// kind, 0 for an event and 1 for traffic.
TEST(ConsoleLines, TheCInterfacesSinkGetsEachLineWithItsStreamAndKind) {
  kotu_component* component = nullptr;
  ASSERT_EQ(kotu_create(&component), KOTU_OK);
  CLines lines;
  // A null component is refused with an error code even though the callback is valid.
  EXPECT_EQ(kotu_set_console_line_callback(nullptr, CLines::On, &lines), KOTU_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(kotu_set_console_line_callback(component, CLines::On, &lines), KOTU_OK);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  PrintTheLines();
  // A null callback takes the sink away, so the next line must be on stdout and missing from the
  // records.
  ASSERT_EQ(kotu_set_console_line_callback(component, nullptr, nullptr), KOTU_OK);
  PrintLine(LineKind::Event, "after\n");
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "after\n");
  EXPECT_EQ(lines.seen,
            (std::vector<std::string>{"1 1 Received 3 bytes.\n", "1 0 New remote: 2001:db8::10/4000 !\n",
                                      "2 0 Cannot create auto-discover socket.: No such file or directory\n",
                                      "1 0 Exiting master."}));
  EXPECT_EQ(kotu_destroy(component), KOTU_OK);
}

TEST(ConsoleLines, TheCInterfacesSinkSaysWhichKindsItWants) {
  kotu_component* component = nullptr;
  ASSERT_EQ(kotu_create(&component), KOTU_OK);
  CLines lines;
  ASSERT_EQ(kotu_set_console_line_callback(component, CLines::On, &lines), KOTU_OK);
  struct Case {
    int kinds;
    std::vector<std::string> seen;
  } cases[] = {
      {KOTU_LINES_ALL, {"1 1 Received 3 bytes.\n", "1 0 after\n"}},
      {KOTU_LINES_EVENTS, {"1 0 after\n"}},
      {KOTU_LINES_TRAFFIC, {"1 1 Received 3 bytes.\n"}},
      {KOTU_LINES_NONE, {}},
  };
  // One capture spans all the cases: a line the sink does not want must not fall back to stdout,
  // which is checked once at the end.
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    ASSERT_EQ(kotu_set_console_lines_wanted(component, c.kinds), KOTU_OK);
    // The component and the sink stay the same from case to case, so the records of the case
    // before have to go first.
    lines.seen.clear();
    PrintTraffic("Received %i bytes.\n", 3);
    PrintLine(LineKind::Event, "after\n");
    EXPECT_EQ(lines.seen, c.seen) << "kinds " << c.kinds;
  }
  // Anything else is refused, and what was set stays.
  EXPECT_EQ(kotu_set_console_lines_wanted(nullptr, KOTU_LINES_ALL), KOTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kotu_set_console_lines_wanted(component, 4), KOTU_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(kotu_set_console_lines_wanted(component, -1), KOTU_ERROR_INVALID_ARGUMENT);
  // The last case left the setting at none, so this event line must still be dropped after the
  // three refused calls. Had one of them changed the setting to let events through, it would
  // appear here.
  lines.seen.clear();
  PrintLine(LineKind::Event, "after\n");
  EXPECT_EQ(lines.seen, std::vector<std::string>{});
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The sink is still set at this point, so the component is destroyed while the records it points
  // to are alive.
  EXPECT_EQ(kotu_destroy(component), KOTU_OK);
}

// Each line is filed under the thread on which the sink was called. The lines of one thread must
// be complete and in order; nothing is asked of the order between threads.
TEST(ConsoleLines, LinesOfManyThreadsArriveWholeOnTheirOwnThreadInTheirOrder) {
  KoTUCLI::KoTU component;
  std::mutex mutex;
  std::map<std::thread::id, std::vector<std::string>> handed;
  component.ConsoleLineCallback = [&](ConsoleStream, ConsoleLineKind, std::string_view t) {
    // The sink runs on the printing threads, eight of them at once, and they share the map.
    std::lock_guard<std::mutex> hold(mutex);
    handed[std::this_thread::get_id()].emplace_back(t);
  };
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  // Given its full size before a thread starts, so it never reallocates, and each thread writes
  // its own element only. That needs no lock.
  std::vector<std::thread::id> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ids] {
      ids[t] = std::this_thread::get_id();
      for (int i = 0; i < kLines; ++i) PrintLine(LineKind::Traffic, "thread %d line %d of %s\n", t, i, "many");
    });
  }
  // After the joins the map and the ids can be read without the mutex. All threads are started
  // before the first is joined, so no id can be used twice, and eight separate entries must
  // result.
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(handed.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const auto& lines = handed[ids[t]];
    // Checked before the loop indexes the lines. The lookup adds an empty entry for an id the sink
    // never saw, and that would fail here with 0 lines.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << "thread " << t;
    for (int i = 0; i < kLines; ++i)
      ASSERT_EQ(lines[i], "thread " + std::to_string(t) + " line " + std::to_string(i) + " of many\n");
  }
}

}  // namespace
}  // namespace kotu_native
