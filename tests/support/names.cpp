/*
 * Puts temporary files over the ones the C library reads for name lookups, by bind mounts in a
 * mount namespace of the calling thread. The namespace has to be entered and cut off from the
 * machine's before the first file is mounted. Each helper hands a fatal failure up, so no later
 * step runs after a failed one.
 */
#include "tests/support/names.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

namespace kotu::testing {

namespace {

void BindFile(const std::string& target, const std::string& text) {
  char path[] = "/tmp/kotu-names-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_EQ(mount(path, target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
  // The mount keeps the file itself alive, so only its name in /tmp goes.
  unlink(path);
}

// The namespaces, the hosts file and `nsswitch` as the name service switch.
void Names(const std::string& hosts, const std::string& host_name, const std::string& nsswitch) {
  ASSERT_EQ(unshare(CLONE_NEWNS | (host_name.empty() ? 0 : CLONE_NEWUTS)), 0);
  // Without this, mounts could propagate back to the namespace the thread came from.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  if (!host_name.empty()) {
    ASSERT_EQ(sethostname(host_name.data(), host_name.size()), 0);
  }
  ASSERT_NO_FATAL_FAILURE(BindFile("/etc/hosts", hosts));
  ASSERT_NO_FATAL_FAILURE(BindFile("/etc/nsswitch.conf", nsswitch));
}

}  // namespace

void NamesFromFiles(const std::string& hosts, const std::string& host_name) {
  ASSERT_NO_FATAL_FAILURE(Names(hosts, host_name, "hosts: files\n"));
}

void NamesFromFilesThenDns(const std::string& hosts, const std::string& nameserver, int timeout_s,
                           const std::string& host_name) {
  ASSERT_NO_FATAL_FAILURE(Names(hosts, host_name, "hosts: files dns\n"));
  ASSERT_NO_FATAL_FAILURE(BindFile("/etc/resolv.conf", "nameserver " + nameserver + "\noptions timeout:" +
                                                           std::to_string(timeout_s) + " attempts:1\n"));
}

}  // namespace kotu::testing
