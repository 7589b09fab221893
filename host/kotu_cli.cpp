#include "host/kotu_cli.h"

#include <atomic>
#include <thread>

#include "engine/kotu_native.h"

namespace KoTUCLI {

CliInstance KoTU::_cli_instance;

namespace {

// _native_instance is written on the host thread (InitializeInstance,
// Dispose) but read by ProcessMidiMsg also on the engine's server thread,
// from inside the MIDI callback, possibly while the host thread disposes of
// the engine. Every access goes through this, so none of them races.
std::atomic_ref<kotu_native::KoTU*> Engine(kotu_native::KoTU*& field) { return std::atomic_ref(field); }

}  // namespace

void CliInstance::Set(KoTU* component) {
  kotu::MutexLock hold(mutex_);
  current_ = component;
}

void CliInstance::ClearIf(KoTU* component) {
  kotu::MutexLock hold(mutex_);
  if (current_ == component) current_ = nullptr;
}

KoTU::KoTU() : _native_instance(nullptr) { _cli_instance.Set(this); }

KoTU::~KoTU() {
  // Reports that the engine makes while it shuts down still reach this
  // component's callbacks; only afterwards does it stop being the current one.
  KoTU::Dispose(true);
  _cli_instance.ClearIf(this);
}

void KoTU::InitializeInstance() {
  if (Engine(_native_instance).load() != nullptr) Dispose(true);
  Engine(_native_instance).store(new kotu_native::KoTU());
}

void KoTU::ProcessMidiMsg(int status, int data1, int data2) {
  // The destruction of the engine read here waits for the thread this runs
  // on, if it is one of the engine's, so the engine outlives the call.
  if (kotu_native::KoTU* engine = Engine(_native_instance).load()) engine->ProcessMidiMsg(status, data1, data2);
}

void KoTU::Dispose() { Dispose(true); }

void KoTU::Dispose(bool disposing) {
  if (!disposing) return;
  kotu_native::KoTU* engine = Engine(_native_instance).exchange(nullptr);
  if (engine == nullptr) return;
  if (engine->IsOwnThread()) {
    // Asked from inside a callback, on a thread the engine's destruction
    // has to wait for: hand the destruction to a thread of its own.
    std::thread([engine] { delete engine; }).detach();
    return;
  }
  delete engine;
}

}  // namespace KoTUCLI
