// The turn state and acknowledgement frames: the request checked, the
// profile's conversation record asked on the blocking pool (its answers may
// write the journal), and the record's answer passed on with the request's
// keys added behind its own.
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <utility>

#include "acp/record/registry.hpp"
#include "rt/blocking.hpp"
#include "ws/acp/reply.hpp"
#include "ws/frame.hpp"
#include "ws/acp/session.hpp"

namespace reda_vovu_zira::ws::acp::session {

namespace record = reda_vovu_zira::acp::record;

namespace {

std::filesystem::path turns_dir(const Ctx& ctx) { return ctx.paths.dir() / "acp-turns"; }

// Runs `job` on the blocking pool; a job that ends without a value gives `lost`.
template <typename Job>
boost::asio::awaitable<Result<json::Json>> on_pool(Job job, std::string_view lost) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto task = rt::spawn_blocking(ex, std::move(job));
  auto done = co_await task.join();
  if (!done.ok()) co_return reda_vovu_zira::fail("{}: {}", lost, done.error());
  co_return std::move(done).value();
}

// The record's answer with "action" and "request_id" (and, with
// `addresses`, "agent" and "conversation_id") set behind its own keys, or
// its refusal. Answered through a wait for room: a burst of these requests
// is answered as its jobs end, many at once, and the writer drains the
// outbox only when its own turn comes; an offer that never waits would
// fail the outbox (and so the link) before that.
boost::asio::awaitable<void> pass_on(const outbox::Sender& sender, std::string_view action, const Addressed& request,
                                     Result<json::Json> answer, bool addresses) {
  json::Json out;
  if (!answer.ok()) {
    out = failure_frame(action, request.request_id, answer.error());
  } else {
    out = std::move(answer).value();
    out["action"] = std::string(action);
    out["request_id"] = request.request_id;
    if (addresses) {
      out["agent"] = request.agent;
      out["conversation_id"] = request.conversation_id;
    }
  }
  auto message = outbox::Message::text(ws::frame(out));
  (void)co_await sender.send_wait(std::move(message));
}

}  // namespace

boost::asio::awaitable<void> turn_state(Ctx ctx, outbox::Sender sender, json::Json frame) {
  constexpr std::string_view action = "acp_turn_state";
  auto request = addressed(sender, action, frame);
  if (!request) co_return;
  auto job = [dir = turns_dir(ctx), frame = std::move(frame), agent = request->agent,
              conversation = request->conversation_id]() -> Result<json::Json> {
    auto turn_id = field(frame, "turn_id");
    const bool claim = legacy_claim(frame);
    DV_TRY_ASSIGN(auto records, record::shared(dir));
    DV_TRY_ASSIGN(auto replay, replay_request(frame, turn_id));
    if (!replay) {
      std::optional<std::string_view> turn;
      if (turn_id) turn = *turn_id;
      return records->read(agent, conversation, turn, claim);
    }
    std::optional<record::ResultIdentity> identity;
    if (replay->identity) identity = record::ResultIdentity{replay->identity->first, replay->identity->second};
    return records->replay(agent, conversation, replay->turn_id, replay->after_sequence, identity);
  };
  auto answer = co_await on_pool(std::move(job), "turn state read failed");
  co_await pass_on(sender, action, *request, std::move(answer), true);
}

boost::asio::awaitable<void> turn_ack(Ctx ctx, outbox::Sender sender, json::Json frame) {
  constexpr std::string_view action = "acp_turn_ack";
  auto request = addressed(sender, action, frame);
  if (!request) co_return;
  auto identity = ack_identity(frame);
  if (!identity.ok()) {
    fail(sender, action, request->request_id, identity.error());
    co_return;
  }
  auto job = [dir = turns_dir(ctx), id = std::move(identity).value(), agent = request->agent,
              conversation = request->conversation_id]() -> Result<json::Json> {
    DV_TRY_ASSIGN(auto records, record::shared(dir));
    return records->ack(agent, conversation, id.turn_id, id.result_id, id.generation);
  };
  auto answer = co_await on_pool(std::move(job), "turn acknowledgement failed");
  co_await pass_on(sender, action, *request, std::move(answer), false);
}

}  // namespace reda_vovu_zira::ws::acp::session
