// The road of one agent request: a callback permit (at most 16 in progress
// per connection), the handler's `prepare` on the connection task, then the
// job on the blocking pool in a task of its own, whose outcome is queued as
// the reply. Replies go out in the order their jobs finish.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "acp/proto/incoming.hpp"
#include "acp/proto/outgoing.hpp"
#include "acp/proto/pending.hpp"
#include "json.hpp"
#include "rt/semaphore.hpp"

namespace reda_vovu_zira::acp::proto {

// Called by the reader for a message with a textual "method" and a non-null
// "id". Returns once `prepare` has returned (or the capacity refusal was
// queued); the job's task runs on `ex`'s runtime on its own.
void route(const boost::asio::any_io_executor& ex, json::Json id, std::string method, json::Json params,
           const std::shared_ptr<Incoming>& handler, const rt::Semaphore& permits, const Outgoing& queue,
           const std::shared_ptr<PendingState>& state);

// The reply frame: {"jsonrpc":"2.0","id":…,"result":…} or {…,"error":…}, compact.
std::string reply_frame(const json::Json& id, const Answer& answer);

}  // namespace reda_vovu_zira::acp::proto
