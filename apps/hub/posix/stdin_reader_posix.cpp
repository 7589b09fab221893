// Standard input on POSIX: poll() on fd 0 beside a pipe that the destructor
// writes to, so that a read that waits for input can be ended.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "apps/hub/program.h"
#include "apps/hub/stdin_reader.h"

namespace kotu_hub {

struct StdinReader::Impl {
  void Run();

  Take take;
  int wake[2] = {-1, -1};  // a pipe that ends the read
  std::thread thread;
};

StdinReader::StdinReader(Take take) : impl_(std::make_unique<Impl>()) {
  impl_->take = std::move(take);
  if (pipe2(impl_->wake, O_CLOEXEC) != 0) {
    SayError("cannot read standard input (pipe)");
    return;
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

StdinReader::~StdinReader() {
  if (impl_->wake[1] >= 0) {
    const char stop = 0;
    while (write(impl_->wake[1], &stop, 1) < 0 && errno == EINTR) {
    }
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  for (int fd : impl_->wake)
    if (fd >= 0) close(fd);
}

void StdinReader::Impl::Run() {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      SayError("cannot read standard input");
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      SayError("cannot read standard input");
      return;
    }
    take(buffer, static_cast<std::size_t>(n));
    if (n == 0) return;  // the end of the input
  }
}

}  // namespace kotu_hub
