#include "bench/hub_under_test.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "bench/cpu_pins.h"
#include "engine/wire.h"

namespace kotu::bench {

HubUnderTest::HubUnderTest() {
  // With --pin the server thread goes to the relay's CPU at its first
  // message, and the decay threads it starts (which inherit that) go back to
  // the others' CPUs at their first report.
  component_.SendMidiMessageCallback = [this](int, int, int) {
    PinToRelayOnce();
    delivered_.fetch_add(1, std::memory_order_relaxed);
  };
  if (PinsSet())
    component_.SetIndicatorLevelCallback = [](int, int) {
      thread_local bool moved = false;
      if (!moved) PinToOthers();
      moved = true;
    };
  component_.SetStatusMessageCallback = [this](const std::string&) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++status_lines_;
    }
    status_changed_.notify_all();
  };
  // The engine's threads take the name of the thread that starts them, so
  // that a profile tells them from the benchmark's own.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  pthread_setname_np(pthread_self(), "kotu-engine");
  component_.InitializeInstance();
  pthread_setname_np(pthread_self(), name);
  std::unique_lock<std::mutex> hold(mutex_);
  if (!status_changed_.wait_for(hold, std::chrono::seconds(10), [this] { return status_lines_ > 0; }))
    throw std::runtime_error("the hub did not bind its server port");
}

HubUnderTest::~HubUnderTest() { component_.Dispose(); }

double HubUnderTest::Dispose() {
  const auto start = std::chrono::steady_clock::now();
  component_.Dispose();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool ReadAcceptance(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (poll(&p, 1, 5) <= 0) continue;
    std::uint8_t buffer[64];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(kotu_native::CONNECTED_PACKET.size()) &&
        std::memcmp(buffer, kotu_native::CONNECTED_PACKET.bytes, static_cast<std::size_t>(n)) == 0)
      return true;
  }
  return false;
}

void JoinRemote(int fd, const sockaddr_in6& hub, const std::function<bool()>& accepted) {
  std::uint8_t connect[1 + kotu_native::CONNECT_TEXT.size()] = {0};
  std::memcpy(connect + 1, kotu_native::CONNECT_TEXT.data(), kotu_native::CONNECT_TEXT.size());
  for (int attempt = 0; attempt < 10; ++attempt) {
    sendto(fd, connect, sizeof connect, 0, reinterpret_cast<const sockaddr*>(&hub), sizeof hub);
    for (int i = 0; i < 100; ++i) {
      if (accepted()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  throw std::runtime_error("a remote was not accepted by the hub");
}

}  // namespace kotu::bench
