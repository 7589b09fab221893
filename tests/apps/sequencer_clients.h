// What the tests of the ports on the ALSA sequencer use besides
// kotu_midi_probe: snd-virmidi's raw MIDI devices, and clients of the
// test's own through libasound.
#pragma once

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace kotu::testing {

// The raw MIDI device behind one of snd-virmidi's sequencer ports: what the
// port is sent comes out here as bytes, and bytes written here come out of
// the port.
class VirtualRawMidi {
 public:
  // `port` as RtMidi names it: "Virtual Raw MIDI 0-1:VirMIDI 0-1 17:0".
  explicit VirtualRawMidi(const std::string& port) {
    // "VirMIDI C-D": the card and the device number.
    const std::size_t at = port.find("VirMIDI ");
    if (at == std::string::npos) return;
    const auto digits = [&](std::size_t from) {
      std::size_t end = from;
      while (end < port.size() && port[end] >= '0' && port[end] <= '9') ++end;
      return end;
    };
    const std::size_t card = at + 8, card_end = digits(card);
    if (card_end == card || card_end >= port.size() || port[card_end] != '-') return;
    const std::size_t device = card_end + 1, device_end = digits(device);
    if (device_end == device) return;
    path_ = "/dev/snd/midiC" + port.substr(card, card_end - card) + "D" + port.substr(device, device_end - device);
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // The device passes on what its port is sent once it has been read.
    Drain(std::chrono::milliseconds(0));
  }
  ~VirtualRawMidi() {
    if (fd_ >= 0) close(fd_);
  }
  VirtualRawMidi(const VirtualRawMidi&) = delete;
  VirtualRawMidi& operator=(const VirtualRawMidi&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  bool Write(const std::string& hex) {
    const Bytes bytes = Hex(hex);
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // What has come out, as hex, waiting until it is `expected` (or there is
  // more) or `timeout` is over.
  std::string Read(const std::string& expected, std::chrono::milliseconds timeout) {
    const std::size_t want = Hex(expected).size();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (heard_.size() < want && std::chrono::steady_clock::now() < deadline) Drain(std::chrono::milliseconds(20));
    Bytes got;
    got.swap(heard_);
    return ToHex(got);
  }

 private:
  void Drain(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, static_cast<int>(wait.count())) < 0) return;
    std::uint8_t buffer[256];
    ssize_t n;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) heard_.insert(heard_.end(), buffer, buffer + n);
  }

  std::string path_;
  int fd_ = -1;
  Bytes heard_;
};

// A client of the test's own on the sequencer, through libasound.
class SequencerClient {
 public:
  SequencerClient() {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) seq_ = nullptr;
  }
  ~SequencerClient() {
    if (seq_ != nullptr) snd_seq_close(seq_);
  }
  SequencerClient(const SequencerClient&) = delete;
  SequencerClient& operator=(const SequencerClient&) = delete;

  bool ok() const { return seq_ != nullptr; }

  // Connects a port of this client to `peer` (a client name such as "Midi
  // Through", port 0) alone: `to_peer`, from this port into the peer's,
  // else from the peer's into this one. Returns the sequencer's error, 0
  // when connected.
  int HoldExclusively(const std::string& peer, bool to_peer) {
    const int port = snd_seq_create_simple_port(seq_, "hold", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE,
                                                SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return port;
    snd_seq_addr_t other{}, mine{};
    if (const int e = snd_seq_parse_address(seq_, &other, (peer + ":0").c_str()); e < 0) return e;
    mine.client = static_cast<unsigned char>(snd_seq_client_id(seq_));
    mine.port = static_cast<unsigned char>(port);
    snd_seq_port_subscribe_t* subscription;
    snd_seq_port_subscribe_alloca(&subscription);
    snd_seq_port_subscribe_set_sender(subscription, to_peer ? &mine : &other);
    snd_seq_port_subscribe_set_dest(subscription, to_peer ? &other : &mine);
    snd_seq_port_subscribe_set_exclusive(subscription, 1);
    return snd_seq_subscribe_port(seq_, subscription);
  }

 private:
  snd_seq_t* seq_ = nullptr;
};

// libasound's own lines, which say that the sequencer is full, left unsaid.
inline void Unsaid(const char*, int, const char*, int, const char*, ...) {}

// Clients of the test's own, opened until the sequencer takes no more.
inline std::vector<std::unique_ptr<SequencerClient>> FillTheSequencer() {
  snd_lib_error_set_handler(Unsaid);
  std::vector<std::unique_ptr<SequencerClient>> clients;
  for (int i = 0; i < 256; ++i) {
    auto client = std::make_unique<SequencerClient>();
    if (!client->ok()) break;
    clients.push_back(std::move(client));
  }
  return clients;
}

}  // namespace kotu::testing
