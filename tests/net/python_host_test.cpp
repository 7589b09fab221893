// The Python package (bindings/python) as its README installs it: into a
// fresh venv of the system's python3 with no package index, then
// examples/python/kotu_host.py, a hub in Python, runs the library in the
// hub's namespace and exchanges MIDI with a remote.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/hub_test.h"
#include "tests/support/must_run.h"

namespace kotu::testing {
namespace {

using PythonHostTest = HubTest;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(PythonHostTest, TheInstalledPackageRunsAHubThatExchangesMidiWithARemote) {
  if (std::system("test -x /usr/bin/python3 && /usr/bin/python3 -c 'import venv, ensurepip' 2>/dev/null") != 0)
    KOTU_SKIP_OR_FAIL("/usr/bin/python3 with venv (Debian: python3-venv) is not installed");
  const std::string venv = ::testing::TempDir() + "kotu-python-" + std::to_string(::getpid());
  const std::string install_log = venv + ".install";
  // The README's commands, word for word but for the paths.
  ASSERT_EQ(std::system(("rm -rf " + venv + " && /usr/bin/python3 -m venv " + venv + " && " + venv +
                         "/bin/pip install --no-index " + KOTU_PYTHON_PACKAGE + " >" + install_log + " 2>&1")
                            .c_str()),
            0)
      << ReadFile(install_log);

  const std::string out = venv + ".out", err = venv + ".err";
  std::thread python([&] {
    // KOTU_LIBRARY: the library of this build (an installed one is found
    // without it).
    lab->Run("cd / && KOTU_LIBRARY=" + std::string(KOTU_SHARED_LIBRARY) + " timeout 60 " + venv + "/bin/python " +
             KOTU_PYTHON_HOST + " --echo --messages 2 --seconds 50 >" + out + " 2>" + err + " || true");
  });
  // The remote joins once the hub is up (Python takes a moment to start).
  Remote a = MakeRemote(4000);
  bool joined = false;
  for (int attempt = 0; attempt < 100 && !joined; ++attempt) {
    a.Send(Control("CONNECT/KoTU"));
    auto reply = a.rx.Receive(200ms);
    joined = reply && reply->data == Control("CONNECTED/HELOHOY");
  }
  std::optional<Datagram> first, second;
  if (joined) {
    // Each message played comes back, played by the Python host.
    a.Send(Hex("90 3C 64"));
    first = a.rx.Receive(10s);
    a.Send(Hex("B0 07 7F"));
    second = a.rx.Receive(10s);
  }
  python.join();
  ASSERT_TRUE(joined) << ReadFile(out) << ReadFile(err);
  ASSERT_TRUE(first) << ReadFile(out) << ReadFile(err);
  EXPECT_EQ(first->data, Hex("90 3C 64"));
  ASSERT_TRUE(second) << ReadFile(out) << ReadFile(err);
  EXPECT_EQ(second->data, Hex("B0 07 7F"));
  const std::string shown = ReadFile(out);
  EXPECT_NE(shown.find("joined 2001:db8::16/4000\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("90 3C 64 from 2001:db8::16/4000\nB0 07 7F from 2001:db8::16/4000\n"), std::string::npos)
      << shown;
  // The library's event lines went through the Python sink; no line per
  // message was formatted for it.
  const std::string commentary = ReadFile(err);
  EXPECT_NE(commentary.find("New remote: 2001:db8::16/4000 !\n"), std::string::npos) << commentary;
  EXPECT_NE(commentary.find("Exiting master."), std::string::npos) << commentary;
  EXPECT_EQ(commentary.find("Received 3 bytes."), std::string::npos) << commentary;
  std::system(("rm -rf " + venv).c_str());
}

}  // namespace
}  // namespace kotu::testing
