/*
 * Filters the link-status reports that one link task sends to the host. Each report is dropped
 * when it repeats the last one or when its generation is stale, and while muted, emit_progress
 * reports nothing.
 */
#include "ws/status_gate.hpp"

#include "ws/slot.hpp"

namespace reda_vovu_zira::ws::status_gate {

void StatusGate::emit(std::string_view status) {
  // The repeat check comes first; last_ changes only for a report that is actually sent.
  if (last_ && *last_ == status) return;
  if (!is_current(generation_)) return;
  last_ = std::string(status);
  if (events_) events_->ws_status(status);
}

void StatusGate::emit_progress(std::string_view status) {
  if (!muted_) emit(status);
}

void StatusGate::live() {
  muted_ = false;
  emit("open");
}

void StatusGate::closed() {
  muted_ = false;
  emit("closed");
}

void StatusGate::not_provisioned() {
  muted_ = true;
  emit("unavailable");
}

}  // namespace reda_vovu_zira::ws::status_gate
