// The local MIDI ports on Windows, through the multimedia MIDI API (winmm).
// Windows has no virtual ports: the hub opens the existing input and output
// ports that --midi-in and --midi-out name.
//
// winmm calls the input callback on a thread of its own; it may call only a
// few system functions, so it does nothing but hand the message on to the
// hub (ProcessMidiMsg sends without waiting for anything but the registry).
#include <windows.h>
// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/hub/escape.h"
#include "apps/hub/midi_ports.h"
#include "apps/hub/midi_text.h"
#include "apps/hub/port_choice.h"
#include "apps/hub/win32/short_message.h"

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

class WinmmPorts final : public MidiPorts {
 public:
  ~WinmmPorts() override {
    StopInput();
    if (out_ != nullptr) {
      midiOutReset(out_);
      midiOutClose(out_);
    }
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
    const MMRESULT r = midiOutShortMsg(out_, PackShortMessage(status, data1, data2));
    if (r == MMSYSERR_NOERROR) {
      out_failing_ = false;
    } else if (!out_failing_) {  // once, until the port works again
      out_failing_ = true;
      SayLine("MIDI output failed: " + ErrorText(r) + "; the hub goes on relaying");
    }
  }

  void StartInput(Deliver deliver) override {
    if (in_ == nullptr) return;
    deliver_ = std::move(deliver);
    delivering_.store(true);
    const MMRESULT r = midiInStart(in_);
    if (r != MMSYSERR_NOERROR) SayLine("MIDI input failed to start: " + ErrorText(r) + "; the hub goes on relaying");
  }

  void StopInput() override {
    if (in_ == nullptr) return;
    delivering_.store(false);
    closing_.store(true);
    midiInStop(in_);
    midiInReset(in_);
    midiInClose(in_);  // no callback runs after it returns
    in_ = nullptr;
  }

 private:
  // winmm's callback thread.
  static void CALLBACK OnInput(HMIDIIN, UINT message, DWORD_PTR self_pointer, DWORD_PTR param1, DWORD_PTR) {
    auto* self = reinterpret_cast<WinmmPorts*>(self_pointer);
    if (message == MIM_DATA) {
      if (!self->delivering_.load()) return;
      if (const auto m = UnpackShortMessage(static_cast<std::uint32_t>(param1))) {
        std::uint8_t bytes[3];
        if (const std::size_t n = EncodeMessage(*m, bytes)) self->deliver_(bytes, n);
      }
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
  std::atomic<bool> closing_{false};
  bool out_failing_ = false;  // the server thread's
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
