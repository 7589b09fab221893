// Notices a JACK server coming and going, through a client of its own.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

typedef struct _jack_client jack_client_t;

namespace kotu_hub {

// Owns a JACK client with no ports, used only to be told when the server
// goes away (libjack's shutdown notice), and the thread that reacts: while
// the server is there it sleeps until that notice; while it is not, it tries
// to connect once a second (never starting a server itself). Not copyable.
//
// Threads: construction and destruction on the thread that owns the ports;
// `attach` and `detach` on the watch thread; libjack's notice on a thread of
// libjack's, where it only sets a flag and wakes the watch thread.
class JackWatch {
 public:
  // Returns whether the ports could be opened (false: tried again a second
  // later).
  using Attach = std::function<bool()>;
  using Detach = std::function<void()>;
  // While the ports are open: makes what is still to be done once the
  // server has it (connections to ports that are not there yet) through the
  // watch's own client; returns whether something still is. Called right
  // after each attach, then once a second until it returns false.
  using Pending = std::function<bool(jack_client_t* client)>;

  // `attached`: whether the ports are open now. The client is named
  // `client_name` (libjack adds "-01" and so on where that is taken).
  JackWatch(std::string client_name, bool attached, Attach attach, Detach detach, Pending pending = nullptr);
  // Stops and joins the watch thread and closes the client; neither callback
  // runs after this returns.
  ~JackWatch();
  JackWatch(const JackWatch&) = delete;
  JackWatch& operator=(const JackWatch&) = delete;

  // libjack's shutdown notice, on a thread of libjack's: sets a flag and
  // wakes the watch thread, nothing more.
  void NoticeShutdown();

 private:
  void Run();
  // Sleeps until woken or `milliseconds` (-1: no limit) pass; false once
  // stopped.
  bool Sleep(int milliseconds);
  void Wake();
  jack_client_t* Connect();

  const std::string client_name_;
  bool attached_;  // the watch thread's after construction
  const Attach attach_;
  const Detach detach_;
  const Pending pending_;
  bool pending_now_ = false;  // the watch thread's: pending_ has more to do
  const int wake_;            // eventfd
  std::atomic<bool> stopping_{false};
  std::atomic<bool> gone_{false};    // set by libjack's notice
  jack_client_t* client_ = nullptr;  // the watch thread's
  std::thread thread_;
};

// libjack's own messages, passed on as "kotu-hub: JACK: ..." lines (the
// program's own name first, program.h): the first
// few after each connection, then one line saying that the rest are not
// shown (a server that goes away makes libjack say the same few things for
// every call). Installed once, before the first call into libjack.
void BoundJackMessages();
// While a Quiet lives, libjack's messages are dropped (probing for a server
// that is not there makes libjack complain on every try).
class QuietJack {
 public:
  QuietJack();
  ~QuietJack();
  QuietJack(const QuietJack&) = delete;
  QuietJack& operator=(const QuietJack&) = delete;
};
// Shows the first few messages again.
void ResetJackMessages();

}  // namespace kotu_hub
