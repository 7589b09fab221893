/*
 * Turns the measured scenarios and probe results into a console table, a CSV file and Markdown.
 * Rows builds the table once for both PrintReport and WriteMarkdown: it formats each side through
 * SideCells, divides the hub's figures by a floor's, and adds the Verdict on the targets. CostNote
 * and ProbeLines supply the text below the table to the same two writers. WriteCsv goes its own
 * way and writes plain figures without ratios or verdicts. Latencies are held in nanoseconds and
 * shown in microseconds.
 */
#include "bench/report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace kotu::bench {

namespace {

// A rate of zero or less stands for sending back to back; 1000 becomes "1000/s".
std::string RateName(double rate) {
  if (rate <= 0) return "flood";
  char b[32];
  std::snprintf(b, sizeof b, "%.0f/s", rate);
  return b;
}

double Us(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// NAN marks a ratio without a base. F prints it as "-", and as comparisons with NAN are false, a
// target resting on it counts as missed.
double Ratio(double hub, double floor) { return floor > 0 ? hub / floor : NAN; }

// Gives names such as "relay K=8 1000/s hub-events busy rt"; a room counts its receivers as N
// instead of K.
std::string ScenarioName(const Scenario& s) {
  return s.path + (s.path == "room" ? " N=" : " K=") + std::to_string(s.receivers) + " " + RateName(s.rate) + " " +
         s.console + (s.busy ? " busy" : "") + (s.realtime ? " rt" : "");
}

// Where a target applies to a scenario, the verdict; empty otherwise.
// Latency at 1,000 and 10,000 msg/s with 8 receivers: p50 and p99 at most
// 1.00x the naive floor's with only the event lines wanted (hub-events,
// kotu-hub's --log events), at most 1.05x with every line written to a
// file (file, hub-file: --log all). Throughput: the flood delivers at least
// 1.2x the naive floor's rate at 8 and 64 receivers, 0.97x at 1. A loaded
// machine, 8 receivers at 1,000/s: p99 at most 1.5 ms and at most 0.3x the
// naive floor's. With the commentary in a pipe whose reader stopped
// (hub-stalled), paced: every message relayed.
std::string Verdict(const Scenario& s) {
  // The order of the tests matters: a room is judged by the hub's own figures alone, whatever its
  // rate or console, and so never reaches the floor ratios below.
  if (s.path == "room") {
    // A room of phones: at least 99.9 % of the copies delivered, p99 at most 5 ms.
    const bool met = s.hub.Loss() <= 0.001 && Us(s.hub.latency.Quantile(0.99)) <= 5000;
    return met ? "met (>=99.9%, p99<=5ms)" : "MISSED (>=99.9%, p99<=5ms)";
  }
  if (s.path != "relay") return "";
  // Only paced runs are held to losing nothing. A flood with this console goes on to the
  // throughput targets.
  if (s.console == "hub-stalled" && s.rate > 0) return s.hub.Loss() == 0 ? "met (all relayed)" : "MISSED (all relayed)";
  const double p50 = Ratio(Us(s.hub.latency.Quantile(0.5)), Us(s.floor.latency.Quantile(0.5)));
  const double p99 = Ratio(Us(s.hub.latency.Quantile(0.99)), Us(s.floor.latency.Quantile(0.99)));
  // Every busy scenario ends in this branch, so a loaded machine is never measured against the
  // stricter limits for an idle one.
  if (s.busy) {
    if (s.receivers != 8 || s.rate != 1000) return "";
    const bool met = Us(s.hub.latency.Quantile(0.99)) <= 1500 && p99 <= 0.3;
    return met ? "met (p99<=1.5ms, <=0.3x)" : "MISSED (p99<=1.5ms, <=0.3x)";
  }
  if (s.rate > 0) {
    if (s.receivers != 8) return "";
    if (s.console == "hub-events")
      return (p50 <= 1.00 && p99 <= 1.00) ? "met (p50,p99<=1.00x)" : "MISSED (p50,p99<=1.00x)";
    if (s.console == "file" || s.console == "hub-file")
      return (p50 <= 1.05 && p99 <= 1.05) ? "met (p50,p99<=1.05x)" : "MISSED (p50,p99<=1.05x)";
    return "";
  }
  // Only floods get here. Higher is better for this ratio, unlike the latency ratios: 120,000
  // against 100,000 per second gives 1.2 and just meets the target for 8 or 64 receivers.
  const double t = Ratio(s.hub.DeliveredPerSecond(), s.floor.DeliveredPerSecond());
  if (s.receivers == 1) return t >= 0.97 ? "met (rate>=0.97x)" : "MISSED (rate>=0.97x)";
  if (s.receivers == 8 || s.receivers == 64) return t >= 1.2 ? "met (rate>=1.2x)" : "MISSED (rate>=1.2x)";
  return "";
}

struct Line {
  std::string cells[12];
};

// Fills c[0] to c[8], so c needs room for nine strings. The order is sent, received, loss, rate,
// three percentiles, maximum, drops; Rows moves the drops forward to stand beside the loss. A loss
// of 0.0125 is shown as "1.25%".
void SideCells(const Figures& f, std::string* c) {
  char b[64];
  c[0] = std::to_string(f.sent);
  c[1] = std::to_string(f.slowest);
  std::snprintf(b, sizeof b, "%.2f%%", 100.0 * f.Loss());
  c[2] = b;
  std::snprintf(b, sizeof b, "%.0f", f.DeliveredPerSecond());
  c[3] = b;
  const double q[] = {0.5, 0.99, 0.999};
  for (int i = 0; i < 3; ++i) {
    std::snprintf(b, sizeof b, "%.1f", Us(f.latency.Quantile(q[i])));
    c[4 + i] = b;
  }
  std::snprintf(b, sizeof b, "%.1f", Us(f.latency.max()));
  c[7] = b;
  c[8] = std::to_string(f.drops.Total());
}

// The format must take exactly one double. The test for NAN comes first, so that "-" appears in
// the table instead of "nan".
std::string F(double v, const char* format) {
  char b[64];
  if (std::isnan(v)) return "-";
  std::snprintf(b, sizeof b, format, v);
  return b;
}

// A scenario yields one to five rows: the hub's, then a row of figures and a row of ratios for
// each floor that sent something. Each row has twelve cells in the order of kHeader. Only the
// hub's row carries the name; PrintReport takes an empty first cell as a sign that the scenario
// continues.
std::vector<std::vector<std::string>> Rows(const std::vector<Scenario>& scenarios) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : scenarios) {
    const std::string name = ScenarioName(s);
    std::string c[9];
    SideCells(s.hub, c);
    rows.push_back({name, "hub", c[0], c[1], c[2], c[8], c[3], c[4], c[5], c[6], c[7], ""});
    const auto& h = s.hub;
    // Divides hub by floor throughout, so the hub does better where the rate's ratio is above 1
    // and where a latency's is below 1. A hub p99 of 45 us against 50 us gives "0.900".
    auto ratio_row = [&](const Figures& f, const char* label, std::string verdict) {
      if (h.sent == 0) return;  // the hub did not run (--side floor)
      rows.push_back({"", label, "", "", "", "", F(Ratio(h.DeliveredPerSecond(), f.DeliveredPerSecond()), "%.3f"),
                      F(Ratio(Us(h.latency.Quantile(0.5)), Us(f.latency.Quantile(0.5))), "%.3f"),
                      F(Ratio(Us(h.latency.Quantile(0.99)), Us(f.latency.Quantile(0.99))), "%.3f"),
                      F(Ratio(Us(h.latency.Quantile(0.999)), Us(f.latency.Quantile(0.999))), "%.3f"),
                      F(Ratio(Us(h.latency.max()), Us(f.latency.max())), "%.3f"), verdict});
    };
    if (s.floor.sent > 0) {
      SideCells(s.floor, c);
      rows.push_back({"", "floor", c[0], c[1], c[2], c[8], c[3], c[4], c[5], c[6], c[7], ""});
      // The verdict appears on this row only, so a scenario without floor figures shows no target.
      ratio_row(s.floor, "ratio", Verdict(s));
    }
    if (s.batched.sent > 0) {
      SideCells(s.batched, c);
      rows.push_back({"", "floor-mmsg", c[0], c[1], c[2], c[8], c[3], c[4], c[5], c[6], c[7], ""});
      ratio_row(s.batched, "ratio-mmsg", "");
    }
  }
  return rows;
}

// Has to keep the order and number of the cells in Rows; the widths in PrintReport are indexed by
// both.
const std::vector<std::string> kHeader = {"scenario", "side",   "sent",   "received", "loss",   "drops",
                                          "deliv/s",  "p50 us", "p99 us", "p99.9 us", "max us", "target"};

// Where the kernel dropped what a side lost, when it dropped any.
std::string DropNote(const char* side, const KernelDrops& d) {
  if (d.Total() == 0) return "";
  char b[256];
  std::snprintf(b, sizeof b,
                "; %s: %llu dropped (%llu at the relay's receive buffer, %llu sends refused, %llu at a CPU's "
                "backlog, %llu at the receivers' sockets)",
                side, static_cast<unsigned long long>(d.Total()), static_cast<unsigned long long>(d.relay_receive),
                static_cast<unsigned long long>(d.relay_send), static_cast<unsigned long long>(d.backlog),
                static_cast<unsigned long long>(d.receivers));
  return b;
}

std::string CostNote(const Scenario& s) {
  const auto& h = s.hub;
  std::ostringstream o;
  const double handled = static_cast<double>(h.sent);
  o << ScenarioName(s) << ": ";
  char b[128];
  std::snprintf(b, sizeof b, "%.4f allocations per message",
                handled > 0 ? static_cast<double>(h.allocations) / handled : 0);
  o << b;
  // Also guards the division below. 250 writes for 1,000 lines give 0.250, a sign that lines were
  // written in batches.
  if (h.lines > 0) {
    std::snprintf(b, sizeof b, ", %.3f write calls per commentary line (%llu lines)",
                  static_cast<double>(h.writes) / static_cast<double>(h.lines),
                  static_cast<unsigned long long>(h.lines));
    o << b;
  }
  if (h.dropped) o << ", " << h.dropped << " commentary lines dropped by kotu-hub's queue";
  if (h.unmatched) o << ", " << h.unmatched << " unmatched";
  o << DropNote("hub", h.drops) << DropNote("floor", s.floor.drops) << DropNote("floor-mmsg", s.batched.drops);
  return o.str();
}

// Takes seconds and prints milliseconds. It sorts a copy, leaving the caller's order alone. With
// an even number of runs the median is the upper of the middle two: of 4 values, the third.
std::string Stats(const std::vector<double>& v) {
  if (v.empty()) return "-";
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  char b[128];
  std::snprintf(b, sizeof b, "median %.2f ms, max %.2f ms (%zu runs)", 1e3 * s[s.size() / 2], 1e3 * s.back(), s.size());
  return b;
}

// Lists only the probes that were run. The idle probe needs a flag for this, as zero CPU time is a
// valid result, whereas the others show it by being non-empty.
std::vector<std::string> ProbeLines(const ProbeResults& p) {
  std::vector<std::string> lines;
  char b[256];
  if (p.idle_measured) {
    std::snprintf(b, sizeof b,
                  "idle hub (%d remotes joined), %.0f s: %.3f ms CPU, %lu thread wake-ups  [target: no CPU]",
                  p.idle_remotes, p.idle_seconds, p.idle_cpu_ms, p.idle_wakeups);
    lines.push_back(b);
  }
  if (!p.dispose_plain.empty())
    lines.push_back("Dispose, no decay running: " + Stats(p.dispose_plain) + "  [target: within 10 ms]");
  if (!p.dispose_decaying.empty())
    lines.push_back("Dispose, decay running (right after a datagram): " + Stats(p.dispose_decaying));
  for (const auto& m : p.memory) {
    // With 1,048,576 bytes of heap for 1,000 remotes this prints +1024 KiB and 1049 B/remote. Zero
    // remotes print 0 instead of dividing by zero.
    std::snprintf(
        b, sizeof b, "memory, %5d remotes: heap +%.0f KiB (%.0f B/remote), RSS +%.0f KiB; joining them took %.2f s",
        m.remotes, m.heap_bytes / 1024, m.remotes ? m.heap_bytes / m.remotes : 0, m.rss_bytes / 1024, m.join_seconds);
    lines.push_back(b);
  }
  return lines;
}

}  // namespace

std::string DescribeMachine() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // rfind with position 0 tests for a prefix. The first CPU's entry stands for all, and where
    // /proc/cpuinfo has no such line the model stays "unknown CPU".
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the space after it.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  std::ostringstream o;
  o << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs (nproc), " << model << ", Linux " << u.release;
  return o.str();
}

void PrintReport(std::FILE* out, const RunSettings& settings, const std::vector<Scenario>& scenarios,
                 const ProbeResults& probes) {
  std::fprintf(out, "\nKoTU relay benchmark on %s\n", settings.machine.c_str());
  std::fprintf(out,
               "%d round(s) of %.1f s per side and scenario, hub and floors taking turns; latency from the\n"
               "sender's send call to the kernel's arrival stamp at each receiver, all receivers pooled.\n\n",
               settings.rounds, settings.seconds);
  // All rows are built before the first is printed, since a column is as wide as its widest cell,
  // header included.
  auto rows = Rows(scenarios);
  std::vector<std::size_t> width(kHeader.size());
  for (std::size_t i = 0; i < kHeader.size(); ++i) width[i] = kHeader[i].size();
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  auto print = [&](const std::vector<std::string>& r) {
    for (std::size_t i = 0; i < r.size(); ++i)
      std::fprintf(out, i < 2 ? "%-*s  " : "%*s  ", static_cast<int>(width[i]), r[i].c_str());
    std::fprintf(out, "\n");
  };
  print(kHeader);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && !rows[i][0].empty()) std::fprintf(out, "\n");  // a blank line before each scenario
    print(rows[i]);
  }
  std::fprintf(out, "\nHub costs:\n");
  for (const auto& s : scenarios) std::fprintf(out, "  %s\n", CostNote(s).c_str());
  std::fprintf(out, "\n");
  for (const auto& l : ProbeLines(probes)) std::fprintf(out, "%s\n", l.c_str());
  std::fflush(out);
}

// Writes one line per side and scenario. The "received" column holds the count of the slowest
// receiver, not the sum over all of them.
void WriteCsv(const std::string& path, const std::vector<Scenario>& scenarios) {
  std::ofstream o(path);
  o << "path,receivers,rate,console,side,sent,received,seconds,delivered_per_s,p50_us,p99_us,p999_us,max_us,"
       "kernel_drops\n";
  for (const auto& s : scenarios) {
    for (int side = 0; side < 3; ++side) {
      const Figures& f = side == 0 ? s.hub : side == 1 ? s.floor : s.batched;
      // The hub's line is written even if it sent nothing; a floor that did not run is left out.
      if (side > 0 && f.sent == 0) continue;
      o << s.path << ',' << s.receivers << ',' << s.rate << ','
        << s.console + (s.busy ? "-busy" : "") + (s.realtime ? "-rt" : "") << ','
        << (side == 0   ? "hub"
            : side == 1 ? "floor"
                        : "floor-mmsg")
        << ',' << f.sent << ',' << f.slowest << ',' << f.seconds << ',' << f.DeliveredPerSecond() << ','
        << Us(f.latency.Quantile(0.5)) << ',' << Us(f.latency.Quantile(0.99)) << ',' << Us(f.latency.Quantile(0.999))
        << ',' << Us(f.latency.max()) << ',' << f.drops.Total() << '\n';
    }
  }
}

void WriteMarkdown(const std::string& path, const RunSettings& settings, const std::vector<Scenario>& scenarios,
                   const ProbeResults& probes) {
  std::ofstream o(path);
  // The two spaces before the newline are Markdown's forced line break; without them the machine
  // and the command would run together in one paragraph.
  o << "Machine: " << settings.machine << ".  \n";
  o << "Command: `" << settings.command << "`  \n";
  o << settings.rounds << " round(s) of " << settings.seconds
    << " s per side and scenario, hub and floor alternating.\n\n";
  o << "|";
  for (const auto& h : kHeader) o << ' ' << h << " |";
  o << "\n|";
  // The colon on the right of the dashes aligns the figures right, as in the console table.
  for (std::size_t i = 0; i < kHeader.size(); ++i) o << (i < 2 ? " --- |" : " ---: |");
  o << '\n';
  for (const auto& r : Rows(scenarios)) {
    o << '|';
    // Only the ratio to the naive floor is set in bold; "ratio-mmsg" does not match and stays
    // plain.
    for (std::size_t i = 0; i < r.size(); ++i) o << ' ' << (i == 1 && r[i] == "ratio" ? "**ratio**" : r[i]) << " |";
    o << '\n';
  }
  o << "\nHub costs per message:\n\n";
  for (const auto& s : scenarios) o << "- " << CostNote(s) << '\n';
  o << '\n';
  for (const auto& l : ProbeLines(probes)) o << "- " << l << '\n';
}

}  // namespace kotu::bench
