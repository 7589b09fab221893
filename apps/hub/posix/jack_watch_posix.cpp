// The JACK watch with an eventfd for its wake-ups.
#include <jack/jack.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "apps/hub/jack_watch.h"
#include "apps/hub/program.h"

namespace kotu_hub {

namespace {

// A count rather than a flag, so that QuietJack objects can overlap: messages come back when the
// last one is gone.
std::atomic<int> quiet{0};
std::atomic<int> messages{0};
constexpr int kMessagesShown = 3;

void SayJack(const char* text) {
  if (quiet.load() > 0) return;
  // Messages 0, 1 and 2 are shown, 3 is replaced by the notice, and later ones print nothing until
  // ResetJackMessages. Those silenced above are not counted.
  const int n = messages.fetch_add(1);
  std::string line;
  if (n < kMessagesShown) line = Said(std::string("JACK: ") + text + "\n");
  if (n == kMessagesShown) line = Said("JACK: further messages from libjack are not shown\n");
  if (!line.empty()) std::fputs(line.c_str(), stderr);
}
void DropJackInfo(const char*) {}

void OnJackShutdown(jack_status_t, const char*, void* watch) { static_cast<JackWatch*>(watch)->NoticeShutdown(); }

}  // namespace

void BoundJackMessages() {
  jack_set_error_function(SayJack);
  jack_set_info_function(DropJackInfo);
}
QuietJack::QuietJack() { quiet.fetch_add(1); }
QuietJack::~QuietJack() { quiet.fetch_sub(1); }
void ResetJackMessages() { messages.store(0); }

JackWatch::JackWatch(std::string client_name, bool attached, Attach attach, Detach detach, Pending pending)
    : client_name_(std::move(client_name)),
      attached_(attached),
      attach_(std::move(attach)),
      detach_(std::move(detach)),
      pending_(std::move(pending)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { Run(); });
}

JackWatch::~JackWatch() {
  // The order matters: the flag is set before the wake so that the woken thread sees it, and the
  // eventfd is closed only after the join, since Run polls it until then.
  stopping_.store(true);
  Wake();
  thread_.join();
  if (wake_ >= 0) close(wake_);
}

void JackWatch::Wake() {
  const std::uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) {  // only when the count is full: a wake is pending anyway
  }
}

// False only when the watch is stopping; a timeout, a wake and a lost server all give true, and
// the caller checks which it was. -1 waits without a time limit.
bool JackWatch::Sleep(int milliseconds) {
  pollfd fd = {wake_, POLLIN, 0};
  while (!stopping_.load() && !gone_.load()) {
    const int n = poll(&fd, 1, milliseconds);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      std::uint64_t count;
      // Reading sets the count back to 0; otherwise the next poll would return at once.
      if (read(wake_, &count, sizeof count) < 0) {
      }
    }
    break;
  }
  return !stopping_.load();
}

// Runs in libjack's callback, so it leaves closing the client to Run.
void JackWatch::NoticeShutdown() {
  gone_.store(true);
  Wake();
}

jack_client_t* JackWatch::Connect() {
  jack_client_t* client = nullptr;
  {
    QuietJack quiet_while_probing;
    jack_status_t status{};
    client = jack_client_open(client_name_.c_str(), JackNoStartServer, &status);
  }
  if (client == nullptr) return nullptr;
  // Cleared before the callback is installed, so that a shutdown reported from then on is not
  // lost.
  gone_.store(false);
  jack_on_info_shutdown(client, OnJackShutdown, this);
  // Activated, libjack watches the server's socket and tells of its end.
  if (jack_activate(client) != 0) {
    QuietJack quiet_while_closing;
    jack_client_close(client);
    return nullptr;
  }
  return client;
}

void JackWatch::Run() {
  constexpr int kRetryMilliseconds = 1000;
  while (!stopping_.load()) {
    if (client_ == nullptr) {
      client_ = Connect();
      if (client_ == nullptr) {
        // Only possible on the first pass, when the ports were opened before the watch began.
        if (attached_) {  // gone before it could be watched
          QuietJack quiet_while_closing;
          detach_();
          attached_ = false;
        }
        if (!Sleep(kRetryMilliseconds)) break;
        continue;
      }
      if (!attached_) {
        // Each attempt to attach gets its own allowance of messages.
        ResetJackMessages();
        attached_ = attach_();
        if (!attached_) {
          // Dropping the client too makes the retry start again from Connect, so past this block a
          // client always means attached ports.
          QuietJack quiet_while_closing;
          jack_client_close(client_);
          client_ = nullptr;
          if (!Sleep(kRetryMilliseconds)) break;
          continue;
        }
        pending_now_ = pending_ && pending_(client_);
      }
    }
    // While something is pending, once a second; otherwise until the server
    // goes or the watch stops.
    if (!Sleep(pending_now_ ? kRetryMilliseconds : -1)) break;
    // The exchange takes the flag, so one shutdown leads to one detach.
    if (gone_.exchange(false)) {
      // The server is gone: closing its clients and ports can only fail, and
      // libjack would say so for each.
      QuietJack quiet_while_closing;
      jack_client_close(client_);
      client_ = nullptr;
      detach_();
      attached_ = false;
      pending_now_ = false;
    } else if (pending_now_) {
      pending_now_ = pending_(client_);
    }
  }
  // Reached when stopping: only the watch's own client is closed, and without detach_ the ports
  // stay open.
  if (client_ != nullptr) {
    jack_client_close(client_);
    client_ = nullptr;
  }
}

}  // namespace kotu_hub
