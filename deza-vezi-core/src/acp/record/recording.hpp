// The handle of an admitted turn: the owner of the running turn ends it
// through `finish`; a handle dropped unfinished records the turn as uncertain.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/record/state.hpp"
#include "json.hpp"

namespace reda_vovu_zira::acp::client {
struct AcpEvent;
}

namespace reda_vovu_zira::acp::record {

class Records;

inline constexpr std::string_view kOwnerStopped =
    "acp_turn_uncertain: execution owner stopped before recording its outcome";

class Recording {
 public:
  Recording(std::string result_id, std::shared_ptr<Records> records);
  Recording(Recording&& other) noexcept;
  Recording& operator=(Recording&& other) noexcept;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // Finishes the turn with kOwnerStopped when `finish` never ran.
  ~Recording();

  const std::string& result_id() const { return result_id_; }
  bool recorded() const { return recorded_; }

  // Records the turn's terminal result and writes it. The entry's snapshot;
  // {"state":"unpersisted","error_reason":...} when the record could not keep
  // it; none when the turn was no longer running.
  std::optional<json::Json> finish(const Outcome& outcome);

 private:
  std::string result_id_;
  std::shared_ptr<Records> records_;
  bool recorded_ = false;
};

// The text of an agent message chunk carried by a session update; none for
// any other event. The view points into `event`.
std::optional<std::string_view> message_chunk(const client::AcpEvent& event);

// The sink of a running turn: adds the text of every agent message chunk to
// the turn's reply tail in `records`, then passes each event on to `next`
// (when there is one), in order.
std::shared_ptr<const std::function<void(client::AcpEvent)>> recording_sink(
    std::shared_ptr<Records> records, std::string result_id,
    std::shared_ptr<const std::function<void(client::AcpEvent)>> next);

}  // namespace reda_vovu_zira::acp::record
