// The local MIDI ports on Windows, through the multimedia MIDI API (winmm).
// Windows has no virtual ports: the hub opens the existing input and output
// ports that --midi-in and --midi-out name.
//
// winmm calls the input callback on a thread of its own, from which it may
// call only a few system functions (not midiInAddBuffer): the callback only
// queues what arrived (short messages and filled system exclusive buffers,
// in order) and wakes a delivering thread of the ports' own, which hands
// each whole message to the hub and gives the buffers back to winmm.
//
// System exclusive goes out through a few buffers of the ports' own, each
// given to winmm (midiOutLongMsg) and taken back once winmm says it is done
// with it: the server thread never waits for the device.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/hub/escape.h"
#include "apps/hub/midi_ports.h"
#include "apps/hub/midi_text.h"
#include "apps/hub/port_choice.h"
#include "apps/hub/win32/short_message.h"
#include "apps/hub/win32/winmm_api.h"

namespace kotu_hub {

namespace {

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// The names of the `count` ports that `caps_of` describes (midiInGetDevCapsW
// or midiOutGetDevCapsW), "(unavailable)" for one it cannot.
template <class Caps>
std::vector<std::string> PortNames(UINT count, MMRESULT(WINAPI* caps_of)(UINT_PTR, Caps*, UINT)) {
  std::vector<std::string> names;
  for (UINT i = 0; i < count; ++i) {
    Caps caps{};
    names.push_back(caps_of(i, &caps, sizeof caps) == MMSYSERR_NOERROR ? Utf8(caps.szPname) : "(unavailable)");
  }
  return names;
}

std::vector<std::string> InputNames() { return PortNames(midiInGetNumDevs(), midiInGetDevCapsW); }
std::vector<std::string> OutputNames() { return PortNames(midiOutGetNumDevs(), midiOutGetDevCapsW); }

std::string ErrorText(MMRESULT result) {
  wchar_t text[MAXERRORLENGTH] = {};
  if (midiOutGetErrorTextW(result, text, MAXERRORLENGTH) != MMSYSERR_NOERROR || text[0] == 0)
    return "error " + std::to_string(result);
  return Utf8(text);
}

// One line on standard error, in one write.
void SayLine(const std::string& line) {
  const std::string text = "kotu-hub: " + line + "\n";
  std::fputs(text.c_str(), stderr);
}

// What winmm's input callback hands to the delivering thread: a short
// message, or a system exclusive buffer it has filled. One producer (winmm's
// callback thread), one consumer (the delivering thread), no lock.
class InputRing {
 public:
  struct Entry {
    std::uint32_t packed = 0;  // a short message
    int buffer = -1;           // or the index of a filled buffer
    bool broken = false;       // winmm gave the buffer back with broken system exclusive (MIM_LONGERROR)
  };
  // Producer. False when the ring is full.
  bool Push(const Entry& entry) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == kSize) return false;
    slots_[head % kSize] = entry;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // Consumer. False when the ring is empty.
  bool Pop(Entry* entry) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    *entry = slots_[tail % kSize];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

 private:
  static constexpr std::size_t kSize = 1024;
  std::array<Entry, kSize> slots_{};
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

// A buffer of system exclusive for winmm, with its header.
struct LongBuffer {
  static constexpr std::size_t kSize = 1500;  // one datagram
  MIDIHDR header{};
  std::array<char, kSize> bytes{};
  bool prepared = false;  // given to winmm's prepare, not yet unprepared
};

// Whether winmm has said it is done with `header` (it sets the flag on its
// own thread).
bool Done(const MIDIHDR& header) { return (reinterpret_cast<const volatile DWORD&>(header.dwFlags) & MHDR_DONE) != 0; }

class WinmmPorts final : public MidiPorts {
 public:
  ~WinmmPorts() override {
    StopInput();
    if (in_ != nullptr) {  // opened, never started
      midiInClose(in_);
      in_ = nullptr;
    }
    if (out_ != nullptr) {
      midiOutReset(out_);  // every buffer back, done
      for (LongBuffer& b : long_out_)
        if (b.prepared) midiOutUnprepareHeader(out_, &b.header, sizeof b.header);
      midiOutClose(out_);
    }
    if (ready_ != nullptr) CloseHandle(ready_);
  }

  // Opens the chosen ports; on failure returns why.
  std::string OpenPorts(const std::optional<UINT>& in, const std::string& in_name, const std::optional<UINT>& out,
                        const std::string& out_name) {
    if (out) {
      const MMRESULT r = midiOutOpen(&out_, *out, 0, 0, CALLBACK_NULL);
      if (r != MMSYSERR_NOERROR) {
        out_ = nullptr;
        return "output \"" + out_name + "\": " + ErrorText(r);
      }
    }
    if (in) {
      ready_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (ready_ == nullptr)
        return "input \"" + in_name + "\": cannot make an event (error " + std::to_string(GetLastError()) + ")";
      const MMRESULT r = midiInOpen(&in_, *in, reinterpret_cast<DWORD_PTR>(&WinmmPorts::OnInput),
                                    reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
      if (r != MMSYSERR_NOERROR) {
        in_ = nullptr;
        return "input \"" + in_name + "\": " + ErrorText(r);
      }
    }
    return {};
  }

  void Send(int status, int data1, int data2) override {
    if (out_ == nullptr) return;
    const bool program_change = data2 == -1;
    if (status < 0x80 || status > 0xEF || data1 < 0 || data1 > 0x7F ||
        (!program_change && (data2 < 0 || data2 > 0x7F))) {
      char text[64];
      std::snprintf(text, sizeof text, program_change ? "%02X %02X" : "%02X %02X %02X", status & 0xFF, data1 & 0xFF,
                    data2 & 0xFF);
      SayLine(std::string("MIDI from a remote not put out (data bytes are 00 to 7F): ") + text);
      return;
    }
    Check(midiOutShortMsg(out_, PackShortMessage(status, data1, data2)));
  }

  void SendBytes(const std::uint8_t* bytes, std::size_t size) override {
    if (out_ == nullptr || size == 0) return;
    if (bytes[0] != 0xF0) {
      if (size > 3) return;  // not one short message
      std::uint32_t packed = 0;
      for (std::size_t i = 0; i < size; ++i) packed |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
      Check(midiOutShortMsg(out_, packed));
      return;
    }
    if (size > LongBuffer::kSize) return;
    // A buffer winmm is not using: never given to it, or done with.
    for (LongBuffer& b : long_out_) {
      if (b.prepared) {
        if (!Done(b.header)) continue;
        midiOutUnprepareHeader(out_, &b.header, sizeof b.header);
        b.prepared = false;
      }
      std::copy(bytes, bytes + size, b.bytes.begin());
      b.header = MIDIHDR{};
      b.header.lpData = b.bytes.data();
      b.header.dwBufferLength = static_cast<DWORD>(size);
      b.header.dwBytesRecorded = static_cast<DWORD>(size);
      MMRESULT r = midiOutPrepareHeader(out_, &b.header, sizeof b.header);
      if (r == MMSYSERR_NOERROR) {
        b.prepared = true;
        r = midiOutLongMsg(out_, &b.header, sizeof b.header);
      }
      Check(r);
      return;
    }
    SayLine("MIDI output: system exclusive not put out: the port is still busy with the " +
            std::to_string(long_out_.size()) + " before it; the hub goes on relaying");
  }

  void StartInput(Deliver deliver) override {
    if (in_ == nullptr) return;
    deliver_ = std::move(deliver);
    // System exclusive arrives in these buffers, each given back to winmm
    // once what it holds has been handed on.
    for (LongBuffer& b : long_in_) {
      b.header = MIDIHDR{};
      b.header.lpData = b.bytes.data();
      b.header.dwBufferLength = static_cast<DWORD>(b.bytes.size());
      MMRESULT r = midiInPrepareHeader(in_, &b.header, sizeof b.header);
      if (r == MMSYSERR_NOERROR) {
        b.prepared = true;
        r = midiInAddBuffer(in_, &b.header, sizeof b.header);
      }
      if (r != MMSYSERR_NOERROR) {
        SayLine("MIDI input: no buffer for system exclusive: " + ErrorText(r) + "; it is not received");
        break;
      }
    }
    deliverer_ = std::thread([this] { Deliverer(); });
    delivering_.store(true);
    const MMRESULT r = midiInStart(in_);
    if (r != MMSYSERR_NOERROR) SayLine("MIDI input failed to start: " + ErrorText(r) + "; the hub goes on relaying");
  }

  void StopInput() override {
    if (in_ == nullptr || !deliverer_.joinable()) return;
    delivering_.store(false);
    {
      // No buffer is given back to winmm after this.
      std::lock_guard<std::mutex> hold(giving_back_);
      closing_.store(true);
    }
    midiInStop(in_);
    midiInReset(in_);  // every buffer back, done
    stopping_.store(true);
    SetEvent(ready_);
    deliverer_.join();
    for (LongBuffer& b : long_in_)
      if (b.prepared) midiInUnprepareHeader(in_, &b.header, sizeof b.header);
    midiInClose(in_);  // no callback runs after it returns
    in_ = nullptr;
  }

 private:
  // A result of an output call: said once when the port fails, until it
  // works again. The server thread.
  void Check(MMRESULT r) {
    if (r == MMSYSERR_NOERROR) {
      out_failing_ = false;
    } else if (!out_failing_) {
      out_failing_ = true;
      SayLine("MIDI output failed: " + ErrorText(r) + "; the hub goes on relaying");
    }
  }

  // The delivering thread: what the callback queued, in order.
  void Deliverer() {
    for (;;) {
      WaitForSingleObject(ready_, INFINITE);
      InputRing::Entry e;
      while (ring_.Pop(&e)) {
        if (e.buffer < 0) {
          if (const auto m = UnpackShortMessage(e.packed)) {
            std::uint8_t bytes[3];
            if (const std::size_t n = EncodeMessage(*m, bytes); n != 0 && delivering_.load()) deliver_(bytes, n);
          }
        } else {
          TakeExclusive(long_in_[static_cast<std::size_t>(e.buffer)], e.broken);
        }
      }
      if (const unsigned long lost = dropped_.exchange(0))
        SayLine(std::to_string(lost) + " MIDI input messages dropped: they came faster than the hub sent them");
      if (stopping_.load()) return;
    }
  }

  // The delivering thread: a buffer winmm filled with (part of) system
  // exclusive. A message may span buffers; one longer than a datagram is
  // dropped and said, as on the other systems; a broken one (`broken`) is
  // dropped. The buffer goes back.
  void TakeExclusive(LongBuffer& b, bool broken) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(b.bytes.data());
    const std::size_t n = broken ? 0 : std::min<std::size_t>(b.header.dwBytesRecorded, b.bytes.size());
    if (broken) in_exclusive_ = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t byte = bytes[i];
      if (byte == 0xF0) {
        exclusive_size_ = 0;
        in_exclusive_ = true;
        too_long_ = false;
      }
      if (!in_exclusive_) continue;
      if (exclusive_size_ < exclusive_.size()) {
        exclusive_[exclusive_size_++] = byte;
      } else {
        too_long_ = true;
      }
      if (byte != 0xF7) continue;
      in_exclusive_ = false;
      if (too_long_) {
        SayLine("1 MIDI input messages dropped: system exclusive longer than " + std::to_string(exclusive_.size()) +
                " bytes does not fit in one datagram");
      } else if (delivering_.load()) {
        deliver_(exclusive_.data(), exclusive_size_);
      }
    }
    std::lock_guard<std::mutex> hold(giving_back_);
    if (closing_.load()) return;
    b.header.dwBytesRecorded = 0;
    b.header.dwFlags &= ~static_cast<DWORD>(MHDR_DONE);
    midiInAddBuffer(in_, &b.header, sizeof b.header);
  }

  // winmm's callback thread: queue, wake, never wait.
  static void CALLBACK OnInput(HMIDIIN, UINT message, DWORD_PTR self_pointer, DWORD_PTR param1, DWORD_PTR) {
    auto* self = reinterpret_cast<WinmmPorts*>(self_pointer);
    if (message == MIM_DATA || message == MIM_LONGDATA || message == MIM_LONGERROR) {
      InputRing::Entry e;
      if (message == MIM_DATA) {
        e.packed = static_cast<std::uint32_t>(param1);
      } else {
        e.broken = message == MIM_LONGERROR;
        const auto* header = reinterpret_cast<const MIDIHDR*>(param1);
        for (std::size_t i = 0; i < self->long_in_.size(); ++i)
          if (&self->long_in_[i].header == header) e.buffer = static_cast<int>(i);
        if (e.buffer < 0) return;
      }
      if (!self->ring_.Push(e)) {
        self->dropped_.fetch_add(1);
        return;  // a buffer not queued stays with the ports until they close
      }
      SetEvent(self->ready_);
    } else if (message == MIM_CLOSE && !self->closing_.load()) {
      // The device went away (unplugged); said once, from here, as nothing
      // else will come from this thread.
      SayLine("the MIDI input port is gone; the hub goes on relaying");
    }
  }

  HMIDIIN in_ = nullptr;
  HMIDIOUT out_ = nullptr;
  Deliver deliver_;  // set before the input starts
  std::atomic<bool> delivering_{false};
  std::atomic<bool> closing_{false};  // set under giving_back_
  std::mutex giving_back_;            // held while a buffer is given back to winmm
  std::atomic<bool> stopping_{false};
  HANDLE ready_ = nullptr;  // auto-reset event: something is queued
  InputRing ring_;
  std::atomic<unsigned long> dropped_{0};
  std::array<LongBuffer, 4> long_in_;
  // The delivering thread's: the system exclusive being put together.
  std::array<std::uint8_t, LongBuffer::kSize> exclusive_{};
  std::size_t exclusive_size_ = 0;
  bool in_exclusive_ = false, too_long_ = false;
  std::thread deliverer_;
  // The server thread's (and, one at a time with it, the releases').
  std::array<LongBuffer, 4> long_out_;
  bool out_failing_ = false;
};

// The port `wanted` names among `names`, or, if it names none, the line
// that says so.
bool Choose(const char* direction, const std::vector<std::string>& names, const std::string& wanted,
            std::optional<UINT>* chosen) {
  if (wanted.empty()) return true;
  const auto index = ChoosePort(names, wanted);
  if (!index) {
    std::fputs((UnknownPortLine(direction, wanted, names) + "\n").c_str(), stderr);
    return false;
  }
  *chosen = static_cast<UINT>(*index);
  return true;
}

}  // namespace

std::string CompiledMidiSystems() { return "Windows MIDI"; }

bool MidiPorts::CheckChoices(const Options& options) {
  std::optional<UINT> in, out;
  return Choose("input", InputNames(), options.midi_in, &in) && Choose("output", OutputNames(), options.midi_out, &out);
}

// Windows has no virtual ports: `name` is not used, and the ports do not
// come and go.
std::unique_ptr<MidiPorts> MidiPorts::Open(const Options& options, const std::string&, StateChanged changed,
                                           bool* unknown_port) {
  const std::vector<std::string> inputs = InputNames(), outputs = OutputNames();
  std::optional<UINT> in, out;
  if (!Choose("input", inputs, options.midi_in, &in) || !Choose("output", outputs, options.midi_out, &out)) {
    *unknown_port = true;
    return nullptr;
  }
  if (!in && !out) {
    if (inputs.empty() && outputs.empty()) {
      SayLine("this machine has no MIDI ports; running network-only");
    } else {
      SayLine("no MIDI port chosen (--midi-in, --midi-out; --list-ports shows them); running network-only");
    }
    return nullptr;
  }
  const std::string in_name = in ? EscapeControls(inputs[*in], LocaleIsUtf8()) : "",
                    out_name = out ? EscapeControls(outputs[*out], LocaleIsUtf8()) : "";
  auto ports = std::make_unique<WinmmPorts>();
  if (const std::string why = ports->OpenPorts(in, in_name, out, out_name); !why.empty()) {
    SayLine("cannot open the MIDI " + why + "; running network-only");
    return nullptr;
  }
  SayLine("MIDI ports open: input " + (in ? "\"" + in_name + "\"" : std::string("none")) + ", output " +
          (out ? "\"" + out_name + "\"" : std::string("none")));
  changed(true);
  return ports;
}

int MidiPorts::ListPorts(MidiSystem system) {
  std::fputs(PortListText(MidiSystemName(system), InputNames(), OutputNames()).c_str(), stdout);
  return 0;
}

}  // namespace kotu_hub
