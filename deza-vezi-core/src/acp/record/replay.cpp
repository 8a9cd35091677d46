/*
 * Implements a turn's bounded replay window. Events are kept as compact text and the oldest are
 * dropped to stay within the event and byte bounds. A page is read back by parsing the kept texts
 * after a cursor.
 */
#include "acp/record/replay.hpp"

#include <algorithm>

#include "acp/record/writer.hpp"

namespace reda_vovu_zira::acp::record::replay {

void Window::append(std::uint64_t sequence, const json::Json& event) { append(sequence, writer::compact(event)); }

void Window::append(std::uint64_t sequence, std::string text) {
  // An oversized event empties the window and moves the floor to its own sequence, so a reader
  // behind it sees a gap rather than a hole.
  if (text.size() > kMaxEventBytes) {
    clear_to(sequence);
    return;
  }
  bytes += text.size();
  events.push_back(Event{sequence, std::move(text)});
  while (events.size() > kMaxEvents || bytes > kMaxWindowBytes) drop_oldest();
}

void Window::drop_oldest() {
  if (events.empty()) return;
  // The floor takes the dropped event's sequence, so every sequence at or below it is known to be
  // gone.
  floor = events.front().sequence;
  bytes -= events.front().size();
  events.pop_front();
}

json::Json Window::page(std::uint64_t cursor, std::uint64_t last) const {
  // Starts at the cursor raised to the floor and capped at `last`. For example, cursor 5, floor 10
  // and last 20 with no events taken give 10; an unavailable window gives `last`.
  std::uint64_t through = available ? std::min(last, std::max(cursor, floor)) : last;
  json::Json taken = json::Json::array();
  std::size_t taken_bytes = 0;
  for (const Event& e : events) {
    if (e.sequence <= cursor) continue;
    // Stops at the first event over either page bound, so the page never skips an event, and
    // "more" reports what is left.
    if (taken.size() >= kPageEvents || taken_bytes + e.size() > kPageBytes) break;
    taken.push_back(json::Json::parse(e.text));
    taken_bytes += e.size();
    through = e.sequence;
  }
  json::Json page = json::Json::object();
  page["events"] = std::move(taken);
  page["through_sequence"] = through;
  page["gap"] = cursor < floor || !available;
  page["unavailable"] = !available;
  page["more"] = available && through < last;
  page["floor_sequence"] = floor;
  return page;
}

// Compares the bounds first, then each kept event's sequence and text in order.
bool operator==(const Window& a, const Window& b) {
  if (a.floor != b.floor || a.bytes != b.bytes || a.available != b.available || a.events.size() != b.events.size())
    return false;
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    const auto& x = a.events[i];
    const auto& y = b.events[i];
    if (x.sequence != y.sequence || x.text != y.text) return false;
  }
  return true;
}

}  // namespace reda_vovu_zira::acp::record::replay
