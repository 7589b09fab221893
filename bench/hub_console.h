// The commentary as kotu-hub handles it: the component's lines through
// kotu-hub's own queue and writer thread (apps/hub/commentary.h), to a file,
// to a pipe that a reader in another process drains, to a pipe whose reader
// never reads, or to kotu-hub's terminal view in a tmux pane.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "apps/hub/commentary.h"
#include "apps/hub/view.h"
#include "host/kotu_cli.h"

namespace kotu::bench {

// One run's worth: set up in the constructor (standard output pointed at the
// target, the component's console-line sink set), taken down by Finish().
class HubConsole {
 public:
  // `kind`: "hub-file", "hub-events" (the same file, kotu-hub's --log
  // events), "hub-pipe", "hub-stalled" or "hub-tmux". `log` is the
  // file for hub-file (and where hub-pipe's reader writes its line count).
  // Throws std::runtime_error when the target cannot be had (no tmux).
  HubConsole(const std::string& kind, const std::string& log, KoTUCLI::KoTU& component);
  ~HubConsole();
  HubConsole(const HubConsole&) = delete;
  HubConsole& operator=(const HubConsole&) = delete;

  // Clears the sink, writes what is queued (a stalled reader is ended
  // first), restores standard output to /dev/null. Returns the lines that
  // reached the target (0 where that is not known: stalled, tmux).
  std::uint64_t Finish();
  std::uint64_t Dropped() const { return dropped_; }

  // Whether "hub-tmux" can run here.
  static bool TmuxAvailable();

 private:
  std::string kind_, log_;
  KoTUCLI::KoTU& component_;
  std::unique_ptr<kotu_hub::Commentary> commentary_;
  std::unique_ptr<kotu_hub::View> view_;
  pid_t reader_ = -1;
  std::uint64_t dropped_ = 0;
  bool finished_ = false;
};

}  // namespace kotu::bench
