// The replay window of a turn: the result events sent for it, kept in memory
// so that a reader who lost the stream can fetch them again after a cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "json.hpp"

namespace reda_vovu_zira::acp::record::replay {

inline constexpr std::size_t kMaxEvents = 128;
inline constexpr std::size_t kMaxWindowBytes = 524288;
inline constexpr std::size_t kMaxEventBytes = 131072;
inline constexpr std::size_t kPageEvents = 32;
inline constexpr std::size_t kPageBytes = 524288;

// A kept event as its compact text: the length is its size, and a replay,
// which is rare, reads it back instead of every streamed event being copied.
struct Event {
  std::uint64_t sequence = 0;
  std::string text;
  std::size_t size() const { return text.size(); }
};

struct Window {
  std::deque<Event> events;  // oldest first, sequences increasing
  std::uint64_t floor = 0;   // every event at or below it was dropped
  std::size_t bytes = 0;     // sum of the sizes of the kept events
  bool available = true;     // false for a turn read back from the state file

  // A window for a turn read back from the state file: empty, not available.
  static Window unavailable() {
    Window w;
    w.available = false;
    return w;
  }

  // Drops every kept event and moves the floor to `new_floor`.
  void clear_to(std::uint64_t new_floor) {
    events.clear();
    bytes = 0;
    floor = new_floor;
  }

  // Keeps the event under its sequence within the window's bounds: one
  // event over 131072 bytes empties the window instead of being kept.
  void append(std::uint64_t sequence, const json::Json& event);
  // The same with the event's compact text already made.
  void append(std::uint64_t sequence, std::string text);
  // Drops the oldest kept event, moving the floor to its sequence.
  void drop_oldest();

  // The events after `cursor` (at most 32 and 524288 bytes) with the page's
  // "through_sequence", "gap", "unavailable", "more" and "floor_sequence";
  // `last` is the turn's last sequence.
  json::Json page(std::uint64_t cursor, std::uint64_t last) const;

  friend bool operator==(const Window& a, const Window& b);
};

}  // namespace reda_vovu_zira::acp::record::replay
