#include "host/kotu_cli.h"

#include <thread>

#include "engine/kotu_native.h"

namespace KoTUCLI {

CliInstance KoTU::_cli_instance;

void CliInstance::Set(KoTU* component) {
  std::lock_guard<std::mutex> hold(mutex_);
  current_ = component;
}

void CliInstance::ClearIf(KoTU* component) {
  std::lock_guard<std::mutex> hold(mutex_);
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
  if (_native_instance != nullptr) Dispose(true);
  _native_instance = new kotu_native::KoTU();
}

void KoTU::ProcessMidiMsg(int status, int data1, int data2) {
  if (_native_instance != nullptr) _native_instance->ProcessMidiMsg(status, data1, data2);
}

void KoTU::Dispose() { Dispose(true); }

void KoTU::Dispose(bool disposing) {
  if (!disposing || _native_instance == nullptr) return;
  kotu_native::KoTU* engine = _native_instance;
  _native_instance = nullptr;
  if (engine->IsOwnThread()) {
    // Asked from inside a callback, on a thread the engine's destruction
    // has to wait for: hand the destruction to a thread of its own.
    std::thread([engine] { delete engine; }).detach();
    return;
  }
  delete engine;
}

}  // namespace KoTUCLI
