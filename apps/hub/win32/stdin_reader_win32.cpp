// Standard input on Windows. A read of a pipe or of the console cannot be
// waited on beside another handle, so the destructor wakes it with
// CancelSynchronousIo; if the read does not end all the same (a console
// that does not cancel), the thread is left blocked in it and does nothing
// more: `take` runs under a lock that the destructor takes to mark the
// reader stopped.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "apps/hub/stdin_reader.h"

namespace kotu_hub {

namespace {

// Shared by the owner and the reading thread, which may outlive it.
struct Shared {
  StdinReader::Take take;
  std::mutex mutex;
  bool stopped = false;  // guarded by mutex

  // Hands a piece on unless the reader is stopped. False once it is.
  bool Give(const char* data, std::size_t size) {
    std::lock_guard<std::mutex> hold(mutex);
    if (stopped) return false;
    take(data, size);
    return true;
  }
};

void Read(const std::shared_ptr<Shared>& shared, HANDLE input) {
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(input, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_OPERATION_ABORTED) return;  // cancelled: the reader stops
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        shared->Give(buffer, 0);
        return;
      }
      std::lock_guard<std::mutex> hold(shared->mutex);
      if (!shared->stopped) std::fprintf(stderr, "kotu-hub: cannot read standard input: error %lu\n", error);
      return;
    }
    if (!shared->Give(buffer, n) || n == 0) return;
  }
}

struct Start {
  std::shared_ptr<Shared> shared;
  HANDLE input;
};

DWORD WINAPI ReadingThread(void* start_pointer) {
  const std::unique_ptr<Start> start(static_cast<Start*>(start_pointer));
  Read(start->shared, start->input);
  return 0;
}

}  // namespace

// A thread of the system's own rather than std::thread: the cancel needs
// its handle.
struct StdinReader::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  HANDLE thread = nullptr;
};

StdinReader::StdinReader(Take take) : impl_(std::make_unique<Impl>()) {
  impl_->shared->take = std::move(take);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    std::fputs("kotu-hub: cannot read standard input: there is none\n", stderr);
    return;
  }
  auto start = std::make_unique<Start>(Start{impl_->shared, input});
  impl_->thread = CreateThread(nullptr, 0, ReadingThread, start.get(), 0, nullptr);
  if (impl_->thread == nullptr) {
    std::fprintf(stderr, "kotu-hub: cannot read standard input: no thread (error %lu)\n", GetLastError());
    return;
  }
  start.release();  // the thread's now
}

StdinReader::~StdinReader() {
  {
    std::lock_guard<std::mutex> hold(impl_->shared->mutex);
    impl_->shared->stopped = true;
  }
  if (impl_->thread == nullptr) return;
  // A few tries: a cancel misses a thread that is not yet in its read.
  for (int i = 0; i < 20; ++i) {
    CancelSynchronousIo(impl_->thread);
    if (WaitForSingleObject(impl_->thread, 10) == WAIT_OBJECT_0) break;
  }
  CloseHandle(impl_->thread);  // if it still runs, it is blocked in a read that will deliver nothing
}

}  // namespace kotu_hub
