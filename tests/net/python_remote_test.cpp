// examples/python/kotu_remote.py, a remote written from docs/protocol.md
// alone, against the engine: it finds the hub, joins it, plays into it,
// hears another remote through it and leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/hub_test.h"
#include "tests/support/must_run.h"

namespace kotu::testing {
namespace {

using PythonRemoteTest = HubTest;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(PythonRemoteTest, RemoteFromTheDocumentFindsJoinsPlaysHearsAndLeaves) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) KOTU_SKIP_OR_FAIL("python3 is not installed");
  StartEngine();
  Remote b = MakeRemote();
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  const auto& a = lab->AddHost();
  const std::string out = ::testing::TempDir() + "kotu_python_remote.out";
  std::thread python([&] {
    lab->RunIn(a, std::string("timeout 30 python3 ") + KOTU_PYTHON_REMOTE +
                      " --send \"90 3C 64\" --count 1 --wait 20 >" + out + " 2>&1 || true");
  });
  // Its note reaches the hub (and so it is connected), and is relayed to b.
  const bool played =
      console->WaitForLine("Note on (channel: 1, note: 60, velocity: 100)", 1, std::chrono::seconds(20));
  auto relayed = b.rx.Receive(std::chrono::seconds(played ? 5 : 0));
  if (played) b.Send(Hex("B0 07 64"));
  python.join();
  ASSERT_TRUE(played) << ReadFile(out);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->data, Hex("90 3C 64"));
  EXPECT_TRUE(console->WaitForLine("New remote: fe80::17/1802 !"));
  EXPECT_EQ(ReadFile(out), "connected to [fe80::1]:1802\nB0 07 64\n");
  EXPECT_TRUE(console->WaitForLine("fe80::17/1802 disconnecting."));
}

}  // namespace
}  // namespace kotu::testing
