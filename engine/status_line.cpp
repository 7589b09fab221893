// The status line: where the engine listens while nobody is connected, who is
// connected otherwise. The names in it are looked up on a short-lived thread
// of the engine's own, never on the server thread that carries the MIDI.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/console.h"
#include "engine/engine_thread.h"
#include "engine/kotu_native.h"
#include "engine/realtime.h"
#include "engine/status_text.h"
#include "engine/thread_start.h"
#include "host/bridge.h"
#include "net/resolver.h"

namespace kotu_native {

namespace {
// Status lines asked for and not yet begun, at most.
constexpr std::size_t MAX_PENDING_STATUS_LINES = 8;
}  // namespace

// Server thread only. The registry is copied under registry_lock and handed
// to the names thread, which is started if none runs. Only where no thread
// can be had are the names looked up here, as a last resort.
void KoTU::UpdateStatusText() {
  std::vector<kotu::net::Address6> connected;
  {
    kotu::MutexLock hold(registry_lock);
    if (remotes) {
      connected.reserve(remotes->size());
      for (const auto& [key, address] : *remotes) connected.push_back(address);
    }
  }
  {
    kotu::MutexLock hold(status_requests.mutex);
    if (status_requests.stopping) return;
    // A burst of changes faster than the names can be made: the oldest
    // lines not yet begun are skipped, the newest always comes.
    while (status_requests.pending.size() >= MAX_PENDING_STATUS_LINES) status_requests.pending.pop_front();
    status_requests.pending.push_back(std::move(connected));
    if (status_requests.running) return;  // it takes this one too, in turn
    status_requests.running = true;
  }
  try {
    // Started by a server thread that runs real-time at the host's request,
    // it would inherit that; name lookups carry no MIDI.
    const bool normal = realtime_granted.load();
    StartThread(ThreadRole::kNames, [this, normal] {
      if (normal) UseNormalScheduling();
      RunStatusNames();
    }).detach();
    return;
  } catch (...) {
  }
  // No thread for it: the lines are made here, in order.
  for (;;) {
    std::vector<kotu::net::Address6> request;
    {
      kotu::MutexLock hold(status_requests.mutex);
      if (status_requests.pending.empty() || status_requests.stopping) {
        status_requests.pending.clear();
        status_requests.running = false;
        status_requests.ended.notify_all();
        return;
      }
      request = std::move(status_requests.pending.front());
      status_requests.pending.pop_front();
    }
    const std::string line = StatusLineFor(request);
    KoTUCLI::set_status_text(line.c_str());
  }
}

void KoTU::RunStatusNames() {
  {
    EngineThreadMark mark(this);
    ConsoleScope console(Console());
    for (;;) {
      std::vector<kotu::net::Address6> request;
      {
        kotu::MutexLock hold(status_requests.mutex);
        if (status_requests.pending.empty() || status_requests.stopping) {
          // The thread's last touch of the engine: the destruction may free
          // it as soon as it sees `running` cleared, which it can only once
          // the mutex is released here.
          status_requests.pending.clear();
          status_requests.running = false;
          status_requests.ended.notify_all();
          break;
        }
        request = std::move(status_requests.pending.front());
        status_requests.pending.pop_front();
      }
      const std::string line = StatusLineFor(request);
      KoTUCLI::set_status_text(line.c_str());
    }
  }
  // Unless this thread is the one to destroy the engine (its host disposed
  // of the component from inside the status callback).
  FinishDestructionLeftHere(this);
}

std::string KoTU::StatusLineFor(const std::vector<kotu::net::Address6>& connected) {
  if (connected.empty()) {
    status_names.clear();  // nobody is connected: no name is needed any more
    char host[1024];
    std::string official;
    const char* name = UNKNOWN_HOST_NAME;
    if (kotu::net::LocalHostName(host, sizeof host)) {
      name = kotu::net::CanonicalName(host, official) ? official.c_str() : host;
    }
    return FormatListeningLine(name, server_port.load());
  }

  // The names of remotes that have left are forgotten (once they would
  // outnumber the others); those of the others stay, so a join looks up only
  // the new remote and a leave nothing.
  if (status_names.size() > 2 * connected.size() + 16) {
    std::set<RemoteKey> current;
    for (const auto& address : connected) current.insert(RemoteKey::FromAddress(address));
    for (auto it = status_names.begin(); it != status_names.end();)
      it = current.count(it->first) ? std::next(it) : status_names.erase(it);
  }

  ConnectedLine names;
  for (const auto& address : connected) {
    const RemoteKey key = RemoteKey::FromAddress(address);
    auto known = status_names.find(key);
    if (known == status_names.end()) {
      std::string name;
      if (!kotu::net::NameOfAddress(address.bytes, name)) {
        char text[65];
        if (kotu::net::FormatAddress(address.bytes, text, sizeof text)) {
          name = ShownAddressText(text);
        } else {
          PrintErrorLine("Error converting IP address", errno);
          name = "unidentified address";
        }
      }
      known = status_names.emplace(key, std::move(name)).first;
    }
    if (!names.Add(known->second)) break;  // the line is full: the rest are not shown
  }
  return names.Text();
}

}  // namespace kotu_native
