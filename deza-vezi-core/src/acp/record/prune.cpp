/*
 * Applies the two retention rules in order. Ended results older than `kResultRetentionMs` are
 * first released as expired. Then ended entries created at least `kAdmissionRetentionMs` ago are
 * erased, and `admission_floor_ms` is raised to the latest issued-or-created time among them.
 */
#include "acp/record/prune.hpp"

#include <algorithm>

#include "acp/record/clock.hpp"

namespace reda_vovu_zira::acp::record {
void prune(State& state) { prune(state, now_ms()); }

void prune(State& state, std::uint64_t now) {
  for (auto& cow : state.entries) {
    const Entry& e = *cow;
    if (e.ended && !e.released && since(now, *e.ended) >= kResultRetentionMs) cow.edit().release("expired");
  }
  auto old = [now](const Cow<Entry>& cow) {
    return cow->ended.has_value() && since(now, cow->created) >= kAdmissionRetentionMs;
  };
  bool any = false;
  std::uint64_t floor = state.admission_floor_ms;
  for (const auto& cow : state.entries) {
    if (!old(cow)) continue;
    any = true;
    floor = std::max(floor, cow->issued_at_ms.value_or(cow->created));
  }
  if (!any) return;
  state.admission_floor_ms = floor;
  std::erase_if(state.entries, old);
}

}  // namespace reda_vovu_zira::acp::record
