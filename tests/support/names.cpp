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
  unlink(path);
}

}  // namespace

void NamesFromFiles(const std::string& hosts, const std::string& host_name) {
  ASSERT_EQ(unshare(CLONE_NEWNS | (host_name.empty() ? 0 : CLONE_NEWUTS)), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  if (!host_name.empty()) {
    ASSERT_EQ(sethostname(host_name.data(), host_name.size()), 0);
  }
  ASSERT_NO_FATAL_FAILURE(BindFile("/etc/hosts", hosts));
  ASSERT_NO_FATAL_FAILURE(BindFile("/etc/nsswitch.conf", "hosts: files\n"));
}

}  // namespace kotu::testing
