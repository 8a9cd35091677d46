// The wait for the answer to "session/prompt" under the turn's limits: the
// idle and hard deadlines, the turn's cancel, and the grace the agent then has
// to answer. A deadline cancels the turn; an agent that does not answer within
// the grace has its connection ended (its generation must be retired).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "acp/deadlines/timeouts.hpp"
#include "acp/proto/pending.hpp"
#include "acp/turns/turns.hpp"
#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::proto {
class Peer;
}

namespace reda_vovu_zira::acp::turns {

// The limits of one prompt: the agent's idle, hard and cancel-grace limits.
struct PromptLimits {
  std::chrono::steady_clock::duration idle;
  std::chrono::steady_clock::duration hard;
  std::chrono::steady_clock::duration cancel_grace;

  static PromptLimits from(const deadlines::Timeouts& t) {
    return PromptLimits{t.idle_timeout(), t.hard_timeout(), t.cancel_grace()};
  }
};

struct PromptWait {
  // The prompt's result (or the agent's error), or the turn's failure text:
  // "session/prompt idle timeout" / "… hard timeout" when the agent answered
  // within the grace after a deadline, "session/prompt {reason};
  // cancellation not acknowledged, ACP agent stopped" when it did not, or
  // the text of a "session/cancel" that could not be queued.
  Result<json::Json> result;
  // The connection was ended with the failure text: stop the agent
  // generation and retire it as failed.
  bool agent_stopped = false;
  // The turn was cancelled from outside (not by a deadline) by the time
  // the wait ended.
  bool cancelled = false;
};

// Waits for `response` from `started` (the instant "session/prompt" was
// queued, whose activity the caller touched then). Pass the failure text
// through the agent's stderr explanation before recording it.
boost::asio::awaitable<PromptWait> await_prompt(Admission& admission, proto::Response& response,
                                                std::chrono::steady_clock::time_point started,
                                                PromptLimits limits, proto::Peer& peer);

}  // namespace reda_vovu_zira::acp::turns
