// kotu-datagram-cost: a fixed session for counting what the engine's server
// thread does per relayed datagram, under callgrind (instruction counts
// repeat from run to run where wall-clock time on a shared machine does not):
//
//   valgrind --tool=callgrind --callgrind-out-file=out kotu-datagram-cost MODE N
//   callgrind_annotate --inclusive=yes out | grep RunServer
//
// and the server loop's inclusive count divided by N. Two remotes on hosts of
// their own (network namespaces: run as root) join; one plays N notes, each
// relayed to the other before the next is sent. MODE says where the
// commentary goes:
//   print         no sink: the library prints (send standard output to /dev/null)
//   sink          a sink that takes every line and drops it
//   sink-events   a sink that wants the events only (ConsoleLinesWanted)
//   sink-filter   a sink that is handed every line and drops the per-message
//                 ones itself, as a host that cannot say what it wants does
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/kotu_cli.h"
#include "tests/support/bytes.h"
#include "tests/support/netlab.h"

namespace {

using kotu::testing::Bytes;
using kotu::testing::NetLab;

int Fail(const char* why) {
  std::fprintf(stderr, "kotu-datagram-cost: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: kotu-datagram-cost print|sink|sink-events|sink-filter N");
  const std::string mode = argv[1];
  const int notes = std::atoi(argv[2]);
  if (notes < 1) return Fail("N must be a positive number");
  const std::string why = NetLab::Unavailable();
  if (!why.empty()) return Fail(why.c_str());

  NetLab lab;
  const NetLab::Host& host_a = lab.AddHost();
  const NetLab::Host& host_b = lab.AddHost();
  kotu::testing::Udp a = lab.Socket(host_a), a_rx = lab.Socket(host_a, 1802);
  kotu::testing::Udp b_rx = lab.Socket(host_b, 1802), b = lab.Socket(host_b);

  KoTUCLI::KoTU hub;
  using KoTUCLI::ConsoleLineKind;
  using KoTUCLI::ConsoleStream;
  if (mode == "sink" || mode == "sink-filter") {
    const bool filter = mode == "sink-filter";
    hub.ConsoleLineCallback = [filter](ConsoleStream, ConsoleLineKind kind, std::string_view line) {
      if (filter && kind == ConsoleLineKind::Traffic) return;
      static volatile std::size_t taken = 0;
      taken = taken + line.size();
    };
  } else if (mode == "sink-events") {
    hub.ConsoleLinesWanted = KoTUCLI::ConsoleLineKinds::Events;
    hub.ConsoleLineCallback = [](ConsoleStream, ConsoleLineKind, std::string_view line) {
      static volatile std::size_t taken = 0;
      taken = taken + line.size();
    };
  } else if (mode != "print") {
    return Fail("MODE is print, sink, sink-events or sink-filter");
  }
  hub.InitializeInstance();

  // Both join (the first request may come before the server is bound).
  const Bytes connect = kotu::testing::Control("CONNECT/KoTU");
  for (auto [tx, rx] : {std::pair{&a, &a_rx}, std::pair{&b, &b_rx}}) {
    bool joined = false;
    for (int attempt = 0; attempt < 50 && !joined; ++attempt) {
      tx->SendTo(NetLab::kHubV6, 1802, connect);
      joined = rx->Receive(std::chrono::milliseconds(200)).has_value();
    }
    if (!joined) return Fail("a remote could not join");
  }
  const Bytes note = kotu::testing::Hex("90 3C 64");
  for (int i = 0; i < notes; ++i) {
    a.SendTo(NetLab::kHubV6, 1802, note);
    if (!b_rx.Receive()) return Fail("a note was not relayed");
  }
  hub.Dispose();
  std::fprintf(stderr, "kotu-datagram-cost: %d notes relayed (%s)\n", notes, mode.c_str());
  return 0;
}
