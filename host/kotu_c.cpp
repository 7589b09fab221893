// The C interface: each kotu_component is a KoTUCLI::KoTU, so the C host gets
// the component's contracts (threads, slots, disposal) unchanged. What is
// added here: the host's C functions wrapped as the component's callbacks,
// a gate that lets kotu_destroy wait for the callbacks still running, its
// refusal inside a callback, and exceptions turned into codes.
#include "host/kotu_c.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "host/kotu_cli.h"

#ifdef KOTU_PROJECT_VERSION_NUMBER
static_assert(KOTU_VERSION_NUMBER == KOTU_PROJECT_VERSION_NUMBER, "host/kotu_c.h names another version than CMake");
#endif

// The C record is the component's address record, byte for byte.
static_assert(sizeof(kotu_remote_address) == sizeof(KoTUCLI::RemoteAddress), "the address record is 28 bytes");
static_assert(offsetof(kotu_remote_address, port_be) == offsetof(KoTUCLI::RemoteAddress, port_be));
static_assert(offsetof(kotu_remote_address, flowinfo) == offsetof(KoTUCLI::RemoteAddress, flowinfo));
static_assert(offsetof(kotu_remote_address, bytes) == offsetof(KoTUCLI::RemoteAddress, bytes));
static_assert(offsetof(kotu_remote_address, scope_id) == offsetof(KoTUCLI::RemoteAddress, scope_id));
static_assert(std::is_standard_layout_v<KoTUCLI::RemoteAddress>);
static_assert(static_cast<int>(KoTUCLI::RemoteEvent::Joined) == KOTU_REMOTE_JOINED);
static_assert(static_cast<int>(KoTUCLI::RemoteEvent::Reconnected) == KOTU_REMOTE_RECONNECTED);
static_assert(static_cast<int>(KoTUCLI::RemoteEvent::Left) == KOTU_REMOTE_LEFT);
static_assert(static_cast<int>(KoTUCLI::ConsoleLineKinds::Events) == KOTU_LINES_EVENTS);
static_assert(static_cast<int>(KoTUCLI::ConsoleLineKinds::Traffic) == KOTU_LINES_TRAFFIC);
static_assert(static_cast<int>(KoTUCLI::ConsoleLineKinds::All) == KOTU_LINES_ALL);

namespace {

// Nonzero on a thread while it runs one of the host's C callbacks.
thread_local int tls_callback_depth = 0;

// Counts the host callbacks of one component that are running, so that its
// destruction can wait for them; once closed, it lets no callback start. A
// callback passes it with two atomic operations and a load, no lock: the
// engines call through it for every datagram.
class CallGate {
 public:
  // Runs `call` unless the gate is closed. Counting first and looking at the
  // flag second (both sequentially consistent) means Close() either sees
  // this call counted or the call sees the gate closed.
  template <class Call>
  void Run(Call&& call) {
    Running running(*this);
    if (closed_.load()) return;
    call();
  }

  // Lets no callback start and waits for those running to return.
  void Close() {
    closed_.store(true);
    for (int n = running_.load(); n != 0; n = running_.load()) running_.wait(n);
  }

 private:
  // One pass through the gate on this thread, until it returns or throws.
  class Running {
   public:
    explicit Running(CallGate& gate) : gate_(gate) {
      gate_.running_.fetch_add(1);
      ++tls_callback_depth;
    }
    ~Running() {
      --tls_callback_depth;
      // The gate outlives this: the callback that holds it is still running.
      if (gate_.running_.fetch_sub(1) == 1 && gate_.closed_.load()) gate_.running_.notify_all();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    CallGate& gate_;
  };

  std::atomic<int> running_{0};
  std::atomic<bool> closed_{false};
};

// Runs one call of the interface, turning whatever it throws into a code.
template <class Body>
int Guarded(Body&& body) noexcept {
  try {
    body();
    return KOTU_OK;
  } catch (const std::bad_alloc&) {
    return KOTU_ERROR_OUT_OF_MEMORY;
  } catch (const std::system_error&) {
    return KOTU_ERROR_SYSTEM;
  } catch (const std::invalid_argument&) {  // what the component refuses to send
    return KOTU_ERROR_INVALID_ARGUMENT;
  } catch (...) {
    return KOTU_ERROR_INTERNAL;
  }
}

bool InCallback() { return tls_callback_depth > 0; }

}  // namespace

// Owns the C++ component; the gate is shared with the callbacks set on it,
// which may outlive the component by the time they take to return. The gate
// is made first: a creation that runs out of memory making it must fail
// before the component has made itself the current one, since its
// destruction would then leave no component current, not the one before.
struct kotu_component {
  std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
  KoTUCLI::KoTU component;
};

namespace {

// Puts `callback` (with `user`) into `slot` as a C++ callback that runs it
// through the component's gate, or clears the slot when it is NULL.
template <class Slot, class Fn, class Forward>
int SetCallback(kotu_component* c, Slot KoTUCLI::KoTU::*slot, Fn callback, void* user, Forward forward) {
  if (c == nullptr) return KOTU_ERROR_INVALID_ARGUMENT;
  return Guarded([&] {
    if (callback == nullptr) {
      c->component.*slot = nullptr;
      return;
    }
    c->component.*slot = [gate = c->gate, callback, user, forward](auto&&... args) {
      if constexpr (std::is_void_v<decltype(forward(callback, user, args...))>) {
        gate->Run([&] { forward(callback, user, args...); });
      } else {
        // A check whose component is being destroyed is not asked: the
        // remote is admitted, as with no check set.
        bool admitted = true;
        gate->Run([&] { admitted = forward(callback, user, args...); });
        return admitted;
      }
    };
  });
}

// The address as the C host receives it, with its text.
struct CAddress {
  explicit CAddress(const KoTUCLI::RemoteAddress& a)
      : record(std::bit_cast<kotu_remote_address>(a)), text(KoTUCLI::AddressText(a)) {}
  kotu_remote_address record;
  std::string text;
};

}  // namespace

extern "C" {

int KOTU_CALL kotu_version(void) { return KOTU_VERSION_NUMBER; }

int KOTU_CALL kotu_create(kotu_component** component) {
  if (component == nullptr) return KOTU_ERROR_INVALID_ARGUMENT;
  *component = nullptr;
  return Guarded([&] { *component = new kotu_component(); });
}

int KOTU_CALL kotu_destroy(kotu_component* component) {
  if (component == nullptr) return KOTU_OK;
  if (InCallback()) return KOTU_ERROR_IN_CALLBACK;
  return Guarded([&] {
    std::shared_ptr<CallGate> gate = component->gate;
    delete component;  // the engine's own callbacks have all returned
    gate->Close();     // those of other engines, which reported here, too
  });
}

int KOTU_CALL kotu_set_send_midi_message_callback(kotu_component* component, kotu_send_midi_message_fn callback,
                                                  void* user) {
  return SetCallback(
      component, &KoTUCLI::KoTU::SendMidiMessageCallback, callback, user,
      [](kotu_send_midi_message_fn fn, void* u, int status, int data1, int data2) { fn(u, status, data1, data2); });
}

int KOTU_CALL kotu_set_status_message_callback(kotu_component* component, kotu_set_status_message_fn callback,
                                               void* user) {
  return SetCallback(component, &KoTUCLI::KoTU::SetStatusMessageCallback, callback, user,
                     [](kotu_set_status_message_fn fn, void* u, const std::string& text) {
                       fn(u, text.c_str(), static_cast<int>(text.size()));
                     });
}

int KOTU_CALL kotu_set_indicator_level_callback(kotu_component* component, kotu_set_indicator_level_fn callback,
                                                void* user) {
  return SetCallback(
      component, &KoTUCLI::KoTU::SetIndicatorLevelCallback, callback, user,
      [](kotu_set_indicator_level_fn fn, void* u, int indicator, int level) { fn(u, indicator, level); });
}

int KOTU_CALL kotu_set_remote_event_callback(kotu_component* component, kotu_remote_event_fn callback, void* user) {
  return SetCallback(component, &KoTUCLI::KoTU::RemoteEventCallback, callback, user,
                     [](kotu_remote_event_fn fn, void* u, KoTUCLI::RemoteEvent event, const KoTUCLI::RemoteAddress& a) {
                       const CAddress c(a);
                       fn(u, static_cast<int>(event), &c.record, c.text.c_str());
                     });
}

int KOTU_CALL kotu_set_remote_midi_message_callback(kotu_component* component, kotu_remote_midi_message_fn callback,
                                                    void* user) {
  return SetCallback(
      component, &KoTUCLI::KoTU::RemoteMidiMessageCallback, callback, user,
      [](kotu_remote_midi_message_fn fn, void* u, const KoTUCLI::RemoteAddress& a, int status, int data1, int data2) {
        const CAddress c(a);
        fn(u, &c.record, c.text.c_str(), status, data1, data2);
      });
}

int KOTU_CALL kotu_set_admit_remote_callback(kotu_component* component, kotu_admit_remote_fn callback, void* user) {
  return SetCallback(
      component, &KoTUCLI::KoTU::AdmitRemoteCallback, callback, user,
      [](kotu_admit_remote_fn fn, void* u, const KoTUCLI::RemoteAddress& a, int connected, std::string& reason) {
        const CAddress c(a);
        char given[KOTU_REASON_SIZE] = {};
        const bool admitted = fn(u, &c.record, c.text.c_str(), connected, given, KOTU_REASON_SIZE) != 0;
        given[KOTU_REASON_SIZE - 1] = '\0';  // a reason that fills the buffer is cut there
        if (!admitted) reason = given;
        return admitted;
      });
}

int KOTU_CALL kotu_set_remote_unreachable_callback(kotu_component* component, kotu_remote_unreachable_fn callback,
                                                   void* user) {
  return SetCallback(component, &KoTUCLI::KoTU::RemoteUnreachableCallback, callback, user,
                     [](kotu_remote_unreachable_fn fn, void* u, const KoTUCLI::RemoteAddress& a) {
                       const CAddress c(a);
                       fn(u, &c.record, c.text.c_str());
                     });
}

// --- The whole datagram ---
int KOTU_CALL kotu_set_remote_datagram_callback(kotu_component* component, kotu_remote_datagram_fn callback,
                                                void* user) {
  return SetCallback(component, &KoTUCLI::KoTU::RemoteDatagramCallback, callback, user,
                     [](kotu_remote_datagram_fn fn, void* u, const KoTUCLI::RemoteAddress& a, const std::uint8_t* bytes,
                        std::size_t length) {
                       const CAddress c(a);
                       fn(u, &c.record, c.text.c_str(), bytes, static_cast<int>(length));
                     });
}
// --- end of the whole datagram ---

int KOTU_CALL kotu_set_console_line_callback(kotu_component* component, kotu_console_line_fn callback, void* user) {
  return SetCallback(component, &KoTUCLI::KoTU::ConsoleLineCallback, callback, user,
                     [](kotu_console_line_fn fn, void* u, KoTUCLI::ConsoleStream stream, KoTUCLI::ConsoleLineKind kind,
                        std::string_view line) {
                       fn(u, static_cast<int>(stream), static_cast<int>(kind), line.data(),
                          static_cast<int>(line.size()));
                     });
}

int KOTU_CALL kotu_set_console_lines_wanted(kotu_component* component, int kinds) {
  if (component == nullptr || (kinds & ~KOTU_LINES_ALL) != 0) return KOTU_ERROR_INVALID_ARGUMENT;
  component->component.ConsoleLinesWanted.store(static_cast<KoTUCLI::ConsoleLineKinds>(kinds));
  return KOTU_OK;
}

int KOTU_CALL kotu_initialize_instance(kotu_component* component) {
  if (component == nullptr) return KOTU_ERROR_INVALID_ARGUMENT;
  return Guarded([&] { component->component.InitializeInstance(); });
}

int KOTU_CALL kotu_process_midi_msg(kotu_component* component, int status, int data1, int data2) {
  if (component == nullptr) return KOTU_ERROR_INVALID_ARGUMENT;
  return Guarded([&] { component->component.ProcessMidiMsg(status, data1, data2); });
}

int KOTU_CALL kotu_request_realtime_scheduling(kotu_component* component, int priority) {
  if (component == nullptr) return KOTU_ERROR_INVALID_ARGUMENT;
  bool granted = true;
  const int result = Guarded([&] { granted = component->component.RequestRealtimeScheduling(priority); });
  return result == KOTU_OK && !granted ? KOTU_ERROR_SYSTEM : result;
}

int KOTU_CALL kotu_process_midi_msg_to_all_but(kotu_component* component, const kotu_remote_address* except, int status,
                                               int data1, int data2) {
  if (component == nullptr || except == nullptr) return KOTU_ERROR_INVALID_ARGUMENT;
  KoTUCLI::RemoteAddress address;
  std::memcpy(address.bytes, except->bytes, sizeof address.bytes);
  return Guarded([&] { component->component.ProcessMidiMsgToAllBut(address, status, data1, data2); });
}

int KOTU_CALL kotu_process_midi_bytes(kotu_component* component, const unsigned char* bytes, size_t length) {
  if (component == nullptr) return KOTU_ERROR_INVALID_ARGUMENT;
  return Guarded([&] { component->component.ProcessMidiBytes(bytes, length); });
}

int KOTU_CALL kotu_forget(kotu_component* component, const kotu_remote_address* address, int* forgotten) {
  if (forgotten != nullptr) *forgotten = 0;
  if (component == nullptr || address == nullptr) return KOTU_ERROR_INVALID_ARGUMENT;
  KoTUCLI::RemoteAddress remote;
  std::memcpy(remote.bytes, address->bytes, sizeof remote.bytes);
  bool was_registered = false;
  const int result = Guarded([&] { was_registered = component->component.Forget(remote); });
  if (forgotten != nullptr) *forgotten = was_registered ? 1 : 0;
  return result;
}

int KOTU_CALL kotu_dispose(kotu_component* component) {
  if (component == nullptr) return KOTU_ERROR_INVALID_ARGUMENT;
  return Guarded([&] { component->component.Dispose(); });
}

}  // extern "C"
