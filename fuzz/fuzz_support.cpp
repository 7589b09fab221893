/*
 * Drives one long-lived engine for the fuzz targets and compares what it did with what a model
 * expects. The first Engine() call starts it, points standard output at a memory file and drains
 * the start-up events and text, so the first input begins with nothing pending. After that a
 * target decodes datagrams with ReadDatagram, hands them to the engine, then takes the console
 * text and the events and passes them to CheckText and CheckEvents. The first mismatch ends the
 * process through Check.
 */
#include "fuzz/fuzz_support.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "engine/line_queue.h"
#include "host/kotu_cli.h"
#include "tests/support/engine_probe.h"

namespace kotu::fuzz {

namespace {

using kotu_native::EngineProbe;

int console_fd = -1;
KoTUCLI::KoTU* component = nullptr;
kotu_native::KoTU* engine = nullptr;

// Undoes StartEngine in reverse: the component goes last, so its callbacks outlive the engine that
// reports to them.
void StopEngine() {
  delete engine;  // goodbyes into the stand-in, threads joined, decays awaited
  engine = nullptr;
  delete component;
  component = nullptr;
  std::fflush(stdout);
}

void StartEngine() {
  console_fd = memfd_create("kotu-fuzz-console", 0);
  Check(console_fd >= 0, "memfd_create");
  // Text buffered before this point goes to the original output; flushed after dup2 it would turn
  // up in the console file.
  std::fflush(stdout);
  Check(dup2(console_fd, STDOUT_FILENO) == STDOUT_FILENO, "dup2");
  // Static because stdio keeps using the buffer after this function returns.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

  // The callbacks are set before the engine exists because its start-up status line is expected as
  // an event below.
  component = new KoTUCLI::KoTU();
  component->SendMidiMessageCallback = [](int status, int data1, int data2) {
    Event e;
    e.kind = Event::kMidi;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    Record(std::move(e));
  };
  component->SetStatusMessageCallback = [](const std::string& text) {
    Event e;
    e.kind = Event::kStatus;
    e.text = text;
    Record(std::move(e));
  };
  engine = new kotu_native::KoTU();
  std::atexit(StopEngine);

  // Both workers set up and waiting: from here on only the fuzz thread (and
  // the decay threads, which report to no callback) touch the engine.
  Check(WaitUntilReceiving(EngineProbe::ServerSocket(*engine), std::chrono::seconds(10)), "server never received");
  Check(WaitUntilReceiving(EngineProbe::DiscoverySocket(*engine), std::chrono::seconds(10)),
        "discovery never received");
  Check(EngineProbe::IsRegistryPublished(*engine) && EngineProbe::ServerPort(*engine) == 1802, "server not bound");
  CheckEvents(TakeEvents(), {[] {
                Event e;
                e.kind = Event::kStatus;
                e.text = std::string("Listening on: ") + STAND_IN_HOST_NAME + ":1802";
                return e;
              }()},
              "start-up");
  TakeConsole();
}

}  // namespace

kotu_native::KoTU& Engine() {
  // There is no lock around this lazy start, so calls belong on the one fuzz thread.
  if (engine == nullptr) StartEngine();
  return *engine;
}

// Returns the bytes between `taken` and the file's present end. The wait for the engine's own
// lines gives up after two seconds and goes on with what has been written. pread matters here:
// console_fd and standard output share one file offset after dup2, and a plain read would move the
// place where the next output lands.
std::string TakeConsole() {
  // What was read already stays in the file until it grows large, so that
  // most calls cost one fstat and one pread.
  static off_t taken = 0;
  // The engine's own threads print through its console's writer: what they
  // printed so far is read once written.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       kotu_native::UnwrittenLines() != 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::fflush(stdout);
  struct stat st {};
  Check(fstat(console_fd, &st) == 0, "fstat");
  std::string text(static_cast<std::size_t>(st.st_size - taken), '\0');
  if (!text.empty())
    Check(pread(console_fd, text.data(), text.size(), taken) == static_cast<ssize_t>(text.size()), "pread");
  taken = st.st_size;
  // Past 1 MiB the file is emptied. The shared offset has to go back to 0 with it, or the next
  // write would land at the old position behind a gap of zero bytes.
  if (taken > (1 << 20)) {
    Check(ftruncate(console_fd, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0, "truncate");
    taken = 0;
  }
  return text;
}

void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  // abort skips the atexit handlers, so StopEngine does not run after a failed check.
  std::abort();
}

void CheckEvents(const std::vector<Event>& got, const std::vector<Event>& expected, const std::string& context) {
  // Vector equality: a missing, extra or reordered event fails as much as a differing one.
  if (got == expected) return;
  std::string what = context + "\n  expected:";
  for (const auto& e : expected) what += "\n    " + Describe(e);
  what += "\n  got:";
  for (const auto& e : got) what += "\n    " + Describe(e);
  Check(false, what);
}

void CheckText(const std::string& got, const std::string& expected, const std::string& context) {
  if (got == expected) return;
  Check(false, context + "\n  expected console:\n" + expected + "\n  got console:\n" + got);
}

std::vector<std::uint8_t> InputReader::Bytes(std::size_t n) {
  // With 10 input bytes, at_ at 8 and n 16, this takes 2 and leaves at_ at 10, where AtEnd() is
  // true.
  const std::size_t take = std::min(n, size_ - std::min(at_, size_));
  std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + take);
  at_ += take;
  return out;
}

net::Address6 TableSource(int index) {
  struct Entry {
    const char* text;
    std::uint32_t scope;
  };
  static const Entry table[SOURCE_TABLE_SIZE] = {
      {"::ffff:169.254.0.16", 0},
      {"2001:db8::16", 0},
      {"fe80::16", 2},
      {"::ffff:169.254.0.17", 0},
      {"2001:db8::17", 0},
      {"fe80::17", 2},
      {"::ffff:192.168.1.20", 0},
      {"2001:db8:1::20", 0},
      {"fe80::16", 3},  // fe80::16 through another interface
      {"::", 0},
      {"::1", 0},
      {"::ffff:0.0.0.0", 0},
      {"::ffff:255.255.255.255", 0},
      {"2001:db8::1", 0},  // this machine's own (stand_in_net.h)
      {"::ffff:127.0.0.1", 0},
      {"fe80::1", 0xFFFFFFFF},  // this machine's own, through another interface, held beside the server
  };
  net::Address6 a = net::UnspecifiedAddress6();
  // The index wraps, 16 picking entry 0 again, but must not be negative. The scope is set after
  // parsing because the table's texts carry none.
  const Entry& e = table[index % SOURCE_TABLE_SIZE];
  Check(net::ParseAddress(e.text, a), e.text);
  a.scope_id = e.scope;
  return a;
}

Datagram ReadDatagram(InputReader& in) {
  static const std::uint16_t ports[8] = {1802, 555, 0, 65535, 1803, 1812, 40000, 1};
  Datagram d;
  // Selector 0x52 has bit 7 clear, so it picks table source 2 (fe80::16, scope 2) and port entry 5
  // (1812). Reading this byte advances the input, so a loop until AtEnd() finishes.
  const std::uint8_t selector = in.Byte();
  if (selector & 0x80) {
    d.source = net::UnspecifiedAddress6();
    const auto address = in.Bytes(16);
    // If the input ends inside the address, the remaining bytes keep their unspecified-address
    // values.
    std::copy(address.begin(), address.end(), d.source.bytes);
    net::SetPort(d.source, in.Uint16());
    d.source.scope_id = in.Uint32();
    d.source.flowinfo = in.Uint32();
  } else {
    d.source = TableSource(selector & 0x0F);
    net::SetPort(d.source, ports[(selector >> 4) & 0x07]);
  }
  // Lengths run from 0 to 1500: 0x05DD, which is 1501, wraps to an empty payload. The payload is
  // shorter than its length says when the input runs out.
  d.payload = in.Bytes(in.Uint16() % 1501);
  return d;
}

std::vector<std::uint8_t> ReceiveBuffer(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> buffer(payload.size() + 1);
  std::copy(payload.begin(), payload.end(), buffer.begin());
  return buffer;
}

std::string Escaped(const std::uint8_t* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // "A" and a newline become "A\x0a"; a backslash is printable and passes through unchanged.
    if (data[i] >= 0x20 && data[i] < 0x7F)
      out += static_cast<char>(data[i]);
    else
      out += Format("\\x%02x", data[i]);
  }
  return out;
}

std::string AddressText(const net::Address6& a) {
  // Room for the longest IPv6 text and its terminator; the scope id is not part of the result.
  char text[INET6_ADDRSTRLEN];
  Check(inet_ntop(AF_INET6, a.bytes, text, sizeof text) != nullptr, "inet_ntop");
  return text;
}

std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Results longer than 511 characters are cut there.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace kotu::fuzz
