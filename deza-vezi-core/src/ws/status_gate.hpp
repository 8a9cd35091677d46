// The link status as one link task reports it to the host: repeated texts are
// reported once, and while the service says the feature is not provisioned
// for this principal the gate is muted, so the connection attempts' own
// "connecting", "open" and "closed" do not replace "unavailable". Reports of
// a task whose generation is no longer current are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/events.hpp"

namespace reda_vovu_zira::ws::status_gate {

class StatusGate {
 public:
  StatusGate(host::RadiEventsHandle events, std::uint64_t generation)
      : events_(std::move(events)), generation_(generation) {}

  // Reports `status` unless it equals the last one reported.
  void emit(std::string_view status);
  // emit, unless muted.
  void emit_progress(std::string_view status);
  // Unmutes and reports "open".
  void live();
  // Unmutes and reports "closed".
  void closed();
  // Mutes and reports "unavailable".
  void not_provisioned();

  [[nodiscard]] bool muted() const { return muted_; }
  [[nodiscard]] const std::optional<std::string>& last() const { return last_; }

 private:
  host::RadiEventsHandle events_;
  std::uint64_t generation_;
  std::optional<std::string> last_;
  bool muted_ = false;
};

}  // namespace reda_vovu_zira::ws::status_gate
