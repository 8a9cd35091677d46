#include "acp/proto/route.hpp"

#include <exception>

#include "log.hpp"
#include "rt/blocking.hpp"
#include "rt/task.hpp"

namespace reda_vovu_zira::acp::proto {

namespace {

std::shared_ptr<spdlog::logger> route_log() {
  static auto l = log::get("reda_vovu_zira::acp::proto");
  return l;
}

// Queues a reply; a refusal ends the connection with enqueue's text.
void send_reply(const Outgoing& queue, PendingState& state, std::string frame) {
  auto queued = enqueue(queue, state, std::move(frame));
  if (!queued.ok()) terminate_with(state, queued.error());
}

}  // namespace

std::string reply_frame(const json::Json& id, const Answer& answer) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += json::compact(id);
  if (const auto* result = std::get_if<json::Json>(&answer)) {
    out += R"(,"result":)";
    out += json::compact(*result);
  } else {
    out += R"(,"error":)";
    out += json::compact(std::get<ProtocolError>(answer).to_json());
  }
  out += '}';
  return out;
}

void route(const boost::asio::any_io_executor& ex, json::Json id, std::string method, json::Json params,
           const std::shared_ptr<Incoming>& handler, const rt::Semaphore& permits, const Outgoing& queue,
           const std::shared_ptr<PendingState>& state) {
  auto permit = permits.try_acquire();
  if (!permit) {
    send_reply(queue, *state, reply_frame(id, ProtocolError::internal_error("ACP callback capacity exceeded")));
    return;
  }
  Job job;
  std::string prepare_failure;
  try {
    job = handler->prepare(handler, std::move(method), std::move(params));
  } catch (const std::exception& e) {
    prepare_failure = e.what();
  } catch (...) {
    prepare_failure = "unknown exception";
  }
  rt::spawn(
      ex,
      [ex, permit = std::move(*permit), job = std::move(job), prepare_failure = std::move(prepare_failure),
       id = std::move(id), queue, state]() mutable -> asio::awaitable<void> {
        Answer answer = json::Json();
        if (!job) {
          route_log()->error("acp: preparing an agent request failed: {}", prepare_failure);
          answer = ProtocolError::internal_error("ACP callback failed: " + prepare_failure);
        } else {
          auto running = rt::spawn_blocking(ex, std::move(job));
          auto done = co_await running.join();
          if (done.ok()) {
            answer = std::move(done).value();
          } else if (done.error() == "task was cancelled") {
            answer = ProtocolError::internal_error("ACP callback was cancelled");
          } else {
            answer = ProtocolError::internal_error("ACP callback failed: " + done.error());
          }
        }
        auto frame = reply_frame(id, answer);
        answer = json::Json();
        if (frame.size() > state->limits.max_frame_bytes)
          frame = reply_frame(id, ProtocolError::internal_error("ACP callback response frame size limit exceeded"));
        // The place is given back just before the reply is queued: the
        // agent can see the reply only after that, so a request it sends
        // once it has read a reply always finds the place free (given back
        // after, a busy machine could let the agent's next request arrive
        // first and be refused). Queueing does not wait, so at most 16
        // requests of the connection are still between arrival and reply.
        permit.release();
        send_reply(queue, *state, std::move(frame));
      },
      "acp callback");
}

}  // namespace reda_vovu_zira::acp::proto
