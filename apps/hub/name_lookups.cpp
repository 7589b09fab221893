/*
 * Runs one worker thread that takes addresses off a queue, oldest first, and passes each name it
 * finds to a callback; addresses without a name are dropped silently.
 */
#include "apps/hub/name_lookups.h"

#include "apps/hub/remote_table.h"

namespace kotu_hub {

NameLookups::NameLookups(Lookup lookup, Found found) : lookup_(std::move(lookup)), found_(std::move(found)) {
  thread_ = std::thread([this] { Run(); });
}

NameLookups::~NameLookups() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void NameLookups::Request(const KoTUCLI::RemoteAddress& address) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(address);
  }
  wake_.notify_one();
}

void NameLookups::Run() {
  for (;;) {
    KoTUCLI::RemoteAddress next;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = queue_.front();
      queue_.pop_front();
    }
    // The mutex is released by now, so a slow lookup holds up neither Request nor the destructor's
    // clearing of the queue.
    const std::string name = lookup_(next);
    if (!name.empty()) found_(IdOf(next), name);
  }
}

}  // namespace kotu_hub
