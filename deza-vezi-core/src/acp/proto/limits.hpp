// Size and count limits of one agent connection (the defaults are the
// protocol peer's; tests may shrink them).
#pragma once

#include <cstddef>

namespace reda_vovu_zira::acp::proto {

struct Limits {
  // One frame each way, its line feed not counted.
  std::size_t max_frame_bytes = 4 * 1024 * 1024;
  // Frames waiting in the outgoing queue.
  std::size_t queue_frames = 64;
  // The reader's buffer.
  std::size_t read_buffer_bytes = 8192;
  // Agent requests in progress at once.
  std::size_t callback_permits = 16;
  // Node requests waiting for their response.
  std::size_t max_pending_requests = 64;
};

// Characters of a text kept by truncate().
inline constexpr std::size_t kLogCutChars = 200;

}  // namespace reda_vovu_zira::acp::proto
