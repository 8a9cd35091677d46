#include "acp/proto/outgoing.hpp"

#include "acp/proto/limits.hpp"

namespace reda_vovu_zira::acp::proto {

Status enqueue(const Outgoing& queue, PendingState& state, std::string frame) {
  if (frame.size() > state.limits.max_frame_bytes) return fail("ACP frame size limit exceeded");
  {
    std::lock_guard lk(state.mu);
    if (state.failure) return fail(*state.failure);
  }
  switch (queue.try_send(std::move(frame))) {
    case rt::TrySend::sent:
      return {};
    case rt::TrySend::full:
      terminate_with(state, "ACP outgoing queue capacity exceeded");
      return fail("ACP outgoing queue capacity exceeded");
    case rt::TrySend::closed:
      break;
  }
  // The connection task is gone: the connection has ended, with this text
  // unless another one ended it first.
  terminate_with(state, std::string(kProcessEnded));
  std::lock_guard lk(state.mu);
  return fail(state.failure.value_or(std::string(kProcessEnded)));
}

std::string truncate(std::string_view text) {
  // Count scalar values: every byte that does not continue a sequence starts one.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kLogCutChars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

}  // namespace reda_vovu_zira::acp::proto
