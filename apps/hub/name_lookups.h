// Host names of remotes, looked up on a thread of their own so that neither
// the hub's server thread nor the drawing thread ever waits for a name
// server.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "apps/hub/held_notes.h"
#include "host/remote_address.h"

namespace kotu_hub {

// The name of `address` from the system's resolver (hosts file, DNS,
// mDNS), or empty when it has none; an IPv4-mapped address is looked up as
// the IPv4 address it stands for. May take seconds. Platform code.
std::string LookUpName(const KoTUCLI::RemoteAddress& address);

// Owns the lookup thread. Requests are answered in order through `found`,
// on that thread; destruction drops what is still queued and joins it (a
// lookup under way is waited for). Not copyable.
class NameLookups {
 public:
  using Lookup = std::function<std::string(const KoTUCLI::RemoteAddress&)>;
  using Found = std::function<void(const RemoteId&, const std::string& name)>;

  NameLookups(Lookup lookup, Found found);
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // Any thread; never waits for a lookup.
  void Request(const KoTUCLI::RemoteAddress& address);

 private:
  void Run();

  Lookup lookup_;
  Found found_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<KoTUCLI::RemoteAddress> queue_;  // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::thread thread_;
};

}  // namespace kotu_hub
