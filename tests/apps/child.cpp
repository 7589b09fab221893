/*
 * Starts a program with its standard streams in pipes, optionally with its own view of hosts,
 * devices and configuration, and lets a test feed it, signal it and wait for it. The constructor
 * prepares strings and pipes before forking; the forked side rearranges its surroundings and then
 * execs. In the test process a collector thread moves both output streams into buffers under one
 * mutex and notifies a condition variable, on which the output waits sleep. The end of the process
 * and the end of its streams are tracked apart, so a caller that needs the complete output waits
 * for both.
 */
#include "tests/apps/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kotu::testing {

namespace {

// mkstemp fills in the X's in place, so `path` holds the real name afterwards. The file outlives
// this call; the Child that asked for it unlinks it.
std::string TempFile(const std::string& text) {
  char path[] = "/tmp/kotu-app-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    throw std::runtime_error("cannot write a temporary file");
  }
  close(fd);
  return path;
}

bool HasLine(const std::string& text, const std::string& line, bool prefix) {
  for (const std::string& l : Lines(text))
    if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
  return false;
}

// Where the machine's configuration files of kotu-hub and kotu-remote are,
// and a place for the user's that is not there.
constexpr const char* kSystemConfigDir = "/etc/kotu";
constexpr const char* kNoUserConfig = "XDG_CONFIG_HOME=/nonexistent/kotu-tests";

// Between fork and exec: only system calls, nothing that allocates.
[[noreturn]] void BecomeChild(char* const* argv, char* const* envp, int in, int out, int err, const char* host_name,
                              const char* hosts, const char* nsswitch, bool hide_sound, const char* shm_dir, int netns,
                              bool hide_config) {
  // Each failing step below exits with its own code, which RunToEnd passes on: 123, for example,
  // means that the bind over /etc/hosts failed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(119);
  // The copies made by dup2 lack the close-on-exec flag of the originals, so just these three pipe
  // ends survive the exec.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // A signal mask is inherited through fork and exec; without this, signals blocked in the
  // starting thread would stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct stat st;
  // A mount needs an existing directory. Where there is none, nothing has to be hidden, and this
  // option alone then asks for no namespace.
  hide_config = hide_config && stat(kSystemConfigDir, &st) == 0;
  if (host_name != nullptr || hide_sound || shm_dir != nullptr || hide_config) {
    if (unshare(CLONE_NEWNS | (host_name ? CLONE_NEWUTS : 0)) != 0) _exit(120);
    // Where / is mounted shared, the mounts below would otherwise spread to the namespace the
    // tests run in.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
    if (host_name != nullptr) {
      if (sethostname(host_name, std::strlen(host_name)) != 0) _exit(122);
      if (mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) _exit(123);
      if (mount(nsswitch, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) _exit(124);
    }
    if (hide_sound && stat("/dev/snd", &st) == 0 && mount("tmpfs", "/dev/snd", "tmpfs", 0, "size=4k") != 0) _exit(125);
    if (shm_dir != nullptr && mount(shm_dir, "/dev/shm", nullptr, MS_BIND, nullptr) != 0) _exit(126);
    if (hide_config && mount("tmpfs", kSystemConfigDir, "tmpfs", MS_RDONLY, "size=4k") != 0) _exit(118);
  }
  // execve does not search PATH, so argv[0] must be a path. It returns only on failure, and _exit
  // then skips the exit handlers and stdio buffers copied from the test process.
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

// Text after the last newline is left out: "a\n\nb" gives "a" and "". So a line still being
// written never matches in HasLine.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool OnPath(const std::string& program) {
  const std::string command = "command -v '" + program + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

Child::Child(const std::vector<std::string>& argv, const ChildSetup& setup) {
  std::vector<std::string> env = setup.env;
  const auto named = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  if (!setup.machine_config &&
      std::none_of(env.begin(), env.end(), [&](const std::string& e) { return named(e) == "XDG_CONFIG_HOME"; }))
    env.push_back(kNoUserConfig);
  std::vector<std::string> env_strings;
  // An inherited entry is dropped when `env` has one of the same name, so no name is there twice
  // with the old value found first.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& s : env)
      if (named(s) == named(entry)) replaced = true;
    if (!replaced) env_strings.push_back(entry);
  }
  for (const std::string& s : env) env_strings.push_back(s);
  // These pointers lead into `argv` and `env_strings`, neither of which may change before the
  // fork.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string hosts_path, nsswitch_path;
  if (setup.host_name) {
    hosts_path = TempFile(setup.hosts);
    nsswitch_path = TempFile("hosts: files\n");
  }

  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of programs started at the same time by other threads; an
  // inherited write end would keep a stream from ever ending.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    BecomeChild(args.data(), envp.data(), in[0], out[1], err[1], setup.host_name ? setup.host_name->c_str() : nullptr,
                hosts_path.c_str(), nsswitch_path.c_str(), setup.hide_sound_devices,
                setup.shm_dir.empty() ? nullptr : setup.shm_dir.c_str(), setup.netns, !setup.machine_config);
  }
  // The test must give up its copies of the child's ends, or reading the output would never reach
  // its end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  // Where the kernel lacks this call the result is -1, and Wait falls back to short sleeps.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // Collect reads stdout_ and stderr_ without a lock, so both are set before the thread starts.
  collector_ = std::thread([this] { Collect(); });
  temp_files_ = {hosts_path, nsswitch_path};
}

Child::~Child() {
  if (!status_ && Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  CloseStdin();
  if (collector_.joinable()) {
    if (WaitForEnd(std::chrono::seconds(5))) {
      collector_.join();
    } else {
      collector_.detach();  // something else holds the pipes; never hang a test on it
    }
  }
  if (pidfd_ >= 0) close(pidfd_);
  for (const std::string& path : temp_files_)
    if (!path.empty()) unlink(path.c_str());
}

void Child::Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to the child's standard input");
    done += static_cast<std::size_t>(n);
  }
}

void Child::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

// Once the process is reaped its number may be given to another one, so nothing is sent after
// that.
void Child::Signal(int signal_number) {
  if (!status_) kill(pid_, signal_number);
}

// waitpid can report the end only once, so the status is kept for later calls. A zero timeout
// makes a single check without blocking. status_ has no lock: Wait, Running and Signal belong on
// one thread.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

bool Child::WaitForEnd(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [this] { return ended_; });
}

bool Child::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

// The collector notices the change on its next round, up to about 100 ms later when no output
// comes, and may still read one more buffer before pausing.
void Child::PauseOut(bool paused) { out_paused_.store(paused); }

void Child::Collect() {
  pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
  int open_streams = 2;
  char buffer[8192];
  while (open_streams > 0) {
    // While standard output is paused it is left out of the poll (a negative
    // descriptor is ignored), which is looked at again every 20 ms.
    const int out_fd = fds[0].fd;
    const bool paused = out_paused_.load() && out_fd >= 0;
    if (paused) fds[0].fd = -1;
    const int polled = poll(fds, 2, paused ? 20 : 100);
    // The descriptor is put back before the error check, since the `continue` there would
    // otherwise lose it for good.
    if (paused) {
      fds[0].fd = out_fd;
      fds[0].revents = 0;
    }
    if (polled < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A hang-up also sets revents: reads then return what is left in the pipe, and finally 0,
      // which closes the stream.
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      std::lock_guard<std::mutex> hold(mutex_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> hold(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::string Child::Out() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return err_;
}

std::vector<std::string> Child::OutLines() const { return Lines(Out()); }
std::vector<std::string> Child::ErrLines() const { return Lines(Err()); }

// `done` runs with mutex_ held, so it must not call Out, Err or another method that locks it. It
// sees all output since the start, so text that came before the call counts too.
bool Child::WaitFor(const std::function<bool(const std::string&, const std::string&)>& done,
                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [&] { return done(out_, err_); });
}

bool Child::WaitForOutLine(const std::string& line, std::chrono::milliseconds timeout, bool prefix) const {
  return WaitFor([&](const std::string& out, const std::string&) { return HasLine(out, line, prefix); }, timeout);
}

bool Child::WaitForErrLine(const std::string& line, std::chrono::milliseconds timeout, bool prefix) const {
  return WaitFor([&](const std::string&, const std::string& err) { return HasLine(err, line, prefix); }, timeout);
}

std::string Child::Transcript() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return "---- stdout ----\n" + out_ + "\n---- stderr ----\n" + err_ + "\n----";
}

// Standard input is closed at once, so a program that reads it sees the end. After a timeout
// exit_code stays -1; a program ended by SIGSEGV (11) gives 128 + 11 = 139.
Finished RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const ChildSetup& setup) {
  Child child(argv, setup);
  child.CloseStdin();
  Finished result;
  std::optional<int> status = child.Wait(timeout);
  if (!status) {
    child.Signal(SIGKILL);
    child.Wait(std::chrono::seconds(10));
  } else if (WIFEXITED(*status)) {
    result.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.exit_code = 128 + WTERMSIG(*status);
  }
  // The process can be gone while its last output is still in the pipes, so the buffers are copied
  // only after this wait.
  child.WaitForEnd(std::chrono::seconds(5));
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

}  // namespace kotu::testing
