// Name lookups under a test's control.
#pragma once

#include <string>

namespace kotu::testing {

// Moves the calling thread (and the threads it starts afterwards) into a
// mount namespace of its own in which /etc/hosts holds `hosts` and names come
// from that file alone ("hosts: files"); with a `host_name`, also into a UTS
// namespace with that host name. Call before anything in the process has
// looked a name up (the C library reads nsswitch.conf once). Reports
// failures as gtest fatal failures.
void NamesFromFiles(const std::string& hosts, const std::string& host_name = "");

// The same, but names not in `hosts` are then asked of the DNS server at
// `nameserver` (an address in the test's own network), which each lookup
// waits `timeout_s` seconds for, once ("hosts: files dns").
void NamesFromFilesThenDns(const std::string& hosts, const std::string& nameserver, int timeout_s,
                           const std::string& host_name = "");

}  // namespace kotu::testing
