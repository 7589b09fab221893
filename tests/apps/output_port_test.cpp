// kotu-hub's output port and the held notes: what comes out of the port and
// what the held notes say agree, whichever thread takes a release when.
#include "apps/hub/output_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/hub/held_notes.h"
#include "apps/hub/midi_text.h"

namespace kotu_hub {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  std::istringstream in(hex);
  for (std::string b; in >> b;) out.push_back(static_cast<std::uint8_t>(std::stoi(b, nullptr, 16)));
  return out;
}

std::vector<std::string> Hex(const std::vector<MidiMessage>& messages) {
  std::vector<std::string> out;
  for (const MidiMessage& m : messages) {
    std::uint8_t bytes[3];
    out.push_back(HexBytes(bytes, EncodeMessage(m, bytes)));
  }
  return out;
}

// Ports that record what is put out, as hex, and can hold the server
// thread inside its next send of a whole message until let go.
class RecordingPorts final : public MidiPorts {
 public:
  void Send(int status, int data1, int data2) override {
    std::uint8_t bytes[3];
    Record(HexBytes(bytes, EncodeMessage({status, data1, data2}, bytes)));
  }
  void SendBytes(const std::uint8_t* bytes, std::size_t size) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (hold_next_) {
      hold_next_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(hold, 20s, [this] { return !held_; });
    }
    sent_.push_back(HexBytes(bytes, size));
  }
  void StartInput(Deliver) override {}
  void StopInput() override {}

  void HoldNextSend() {
    std::lock_guard<std::mutex> hold(mutex_);
    hold_next_ = true;
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, 20s, [this] { return held_; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }

 private:
  void Record(const std::string& hex) {
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.push_back(hex);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_next_ = false, held_ = false;
  std::vector<std::string> sent_;
};

const RemoteId kA{1}, kB{2};

class OutputPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<RecordingPorts>();
    ports = owned.get();
    port.Set(std::move(owned));
  }
  MidiStreamEnd Play(const RemoteId& remote, const std::string& hex, bool* had_ports = nullptr) {
    const std::vector<std::uint8_t> bytes = Bytes(hex);
    bool had = false;
    const MidiStreamEnd end = port.Play(remote, bytes.data(), bytes.size(), &had);
    if (had_ports != nullptr) *had_ports = had;
    return end;
  }

  HeldNotes held;
  OutputPort port{held};
  RecordingPorts* ports = nullptr;  // owned by port
};

// Every message of a datagram comes out and every note of it is held: a
// chord's three notes end at the leave, not only the first.
TEST_F(OutputPortTest, EveryNoteOfADatagramIsHeldAndReleased) {
  bool had_ports = false;
  EXPECT_EQ(Play(kA, "90 3C 64 40 64 43 64 B0 40 7F F8", &had_ports).fault, MidiStreamFault::kNone);
  EXPECT_TRUE(had_ports);
  Play(kB, "91 30 50 F0 7D 01 F7");
  EXPECT_EQ(held.Count(kA), 3);
  EXPECT_EQ(held.Count(kB), 1);
  const std::vector<MidiMessage> released = port.Release([](HeldNotes& h) { return h.Release(kA); });
  const std::vector<std::string> expected = {"80 3C 00", "80 40 00", "80 43 00", "B0 40 00"};
  EXPECT_EQ(Hex(released), expected);
  EXPECT_EQ(ports->sent(), (std::vector<std::string>{"90 3C 64", "90 40 64", "90 43 64", "B0 40 7F", "F8", "91 30 50",
                                                     "F0 7D 01 F7", "80 3C 00", "80 40 00", "80 43 00", "B0 40 00"}));
  EXPECT_EQ(held.Count(kA), 0);
  EXPECT_EQ(held.Count(kB), 1);
}

// What is not valid MIDI is neither put out nor held; what comes before it
// is both.
TEST_F(OutputPortTest, TheInvalidRestIsNeitherPutOutNorHeld) {
  const MidiStreamEnd end = Play(kA, "90 3C 64 40 64 3E");
  EXPECT_EQ(end.fault, MidiStreamFault::kCutShort);
  EXPECT_EQ(end.at, 5u);
  EXPECT_EQ(ports->sent(), (std::vector<std::string>{"90 3C 64", "90 40 64"}));
  EXPECT_EQ(held.Count(kA), 2);
}

// Without ports (network-only, or the JACK server away) the notes are held
// all the same, for the releases to the other remotes.
TEST(OutputPortWithoutPorts, NotesAreHeldAllTheSame) {
  HeldNotes held;
  OutputPort port(held);
  const std::vector<std::uint8_t> chord = Bytes("92 3C 64 40 64");
  bool had_ports = true;
  port.Play(kA, chord.data(), chord.size(), &had_ports);
  EXPECT_FALSE(had_ports);
  EXPECT_EQ(Hex(port.Release([](HeldNotes& h) { return h.Release(kA); })),
            (std::vector<std::string>{"82 3C 00", "82 40 00"}));
}

// A panic taken while the server thread is putting a datagram out waits for
// it: the notes of that datagram are in the panic, and come out before it.
// (A panic between a note put out and the note held would leave it
// sounding.)
TEST_F(OutputPortTest, APanicNeverComesBetweenANotePutOutAndTheNoteHeld) {
  ports->HoldNextSend();
  std::thread server([this] { Play(kA, "90 3C 64 40 64"); });
  ASSERT_TRUE(ports->WaitUntilHeld());
  auto panic = std::async(std::launch::async, [this] { return port.Release([](HeldNotes& h) { return h.Panic(); }); });
  const bool panicked_early = panic.wait_for(300ms) == std::future_status::ready;
  ports->LetGo();
  server.join();
  EXPECT_FALSE(panicked_early) << "the panic came between the datagram's messages";
  const std::vector<std::string> released = Hex(panic.get());
  ASSERT_GE(released.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(released.begin(), released.begin() + 2),
            (std::vector<std::string>{"80 3C 00", "80 40 00"}));
  const std::vector<std::string> sent = ports->sent();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 4),
            (std::vector<std::string>{"90 3C 64", "90 40 64", "80 3C 00", "80 40 00"}));
  EXPECT_EQ(held.Count(kA), 0) << "nothing left held after the panic";
}

}  // namespace
}  // namespace kotu_hub
