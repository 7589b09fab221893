#include "apps/remote/local_output.h"

namespace kotu_remote {

namespace {
const kotu_hub::RemoteId kTheHub{};  // the only source of what the port puts out
}  // namespace

void LocalOutput::Play(const kotu_hub::MidiMessage& m) {
  std::lock_guard<std::mutex> one_at_a_time(sending_);
  held_.Played(kTheHub, m.status, m.data1, m.data2);
  if (ports_ != nullptr) ports_->Send(m.status, m.data1, m.data2);
}

void LocalOutput::ReleaseAll() {
  std::lock_guard<std::mutex> one_at_a_time(sending_);
  for (const kotu_hub::MidiMessage& m : held_.Release(kTheHub))
    if (ports_ != nullptr) ports_->Send(m.status, m.data1, m.data2);
}

}  // namespace kotu_remote
