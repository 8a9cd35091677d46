/*
 * Helpers for the context limits: `size` measures a context's stored bytes, `touch` refreshes its
 * activity time, `least_recent` picks the context to evict, and `spend_unattributed_briefings`
 * clears briefings that are not tied to an instance.
 */
#include "acp/record/context/retention.hpp"

#include "acp/record/clock.hpp"

namespace reda_vovu_zira::acp::record::context::retention {

// Both lengths are of the compact text, the same measure that `validate` applies to each of them.
std::size_t size(const Context& c) { return c.dossier_bytes() + (c.interruption() ? c.interruption_bytes() : 0); }

void touch(Contexts& list, std::string_view agent, std::string_view conversation) {
  auto at = find(list, agent, conversation);
  if (!at) return;
  std::uint64_t now = now_ms();
  // Written only when the value differs, which avoids a clone and a cache reset.
  if (list[*at]->touched_ms != now) list[*at].edit().touched_ms = now;
}

std::optional<std::size_t> least_recent(const Contexts& list, std::string_view agent, std::string_view conversation,
                                        const Busy& busy) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Context& c = *list[i];
    if (c.agent == agent && c.conversation == conversation) continue;
    // Contexts holding an interruption or a claim are never chosen, nor are busy ones.
    if (c.interruption() != nullptr || c.continuation_turn) continue;
    if (busy.contains({c.agent, c.conversation})) continue;
    // The strict < keeps the earlier index on a tie: with touched_ms 5, 3, 3 the result is index
    // 1.
    if (!best || c.touched_ms < list[*best]->touched_ms) best = i;
  }
  return best;
}

void spend_unattributed_briefings(Contexts& list) {
  for (auto& cow : list) {
    const Json& d = cow->dossier();
    // Dossiers that are not objects, or that have an "instance" member, are left alone, and so are
    // those whose briefing is missing or already null.
    if (!d.is_object() || d.contains("instance")) continue;
    auto it = d.find("briefing");
    if (it == d.end() || it->is_null()) continue;
    cow.edit().set_dossier_member("briefing", nullptr);
  }
}

}  // namespace reda_vovu_zira::acp::record::context::retention
