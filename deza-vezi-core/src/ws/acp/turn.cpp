// One "acp_request" from its frame to its final frame and log record, and the
// two frames that steer a running turn.
#include "ws/acp/turn.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "acp/agent/agent.hpp"
#include "acp/approval/approvals.hpp"
#include "acp/limits.hpp"
#include "acp/prompt.hpp"
#include "acp/prompt_recorded.hpp"
#include "acp/proto/read_hold.hpp"
#include "acp/reconcile/tables.hpp"
#include "acp/record/recording.hpp"
#include "acp/record/registry.hpp"
#include "log.hpp"
#include "logs.hpp"
#include "rt/blocking.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "ws/frame.hpp"
#include "ws/outbox.hpp"
#include "ws/slot.hpp"
#include "ws/acp/reply.hpp"
#include "ws/acp/session.hpp"

namespace reda_vovu_zira::ws::acp::turn {

namespace core = reda_vovu_zira::acp;
namespace record = reda_vovu_zira::acp::record;

namespace {

constexpr std::string_view kAction = "acp_result";

std::shared_ptr<spdlog::logger> turn_log() {
  static auto l = log::get("reda_vovu_zira::ws::acp::turn");
  return l;
}

// The frames a turn may hold back while the link writes what came before.
// An agent can answer faster than the link takes frames: past these bounds
// the turn holds the agent's reader (the agent then waits on its full pipe)
// until the backlog is down to half, so nothing is lost and the backlog
// stays bounded however long the stream. One read of the agent's output
// may still add what it holds beyond the bounds.
constexpr std::size_t kHoldFrames = 1024;
constexpr std::size_t kHoldBytes = std::size_t{4} << 20;

using FrameChannel = rt::Channel<std::string>;

// What the handler and the turn's event sink share.
struct Shared {
  Turn turn;
  std::shared_ptr<record::Records> records;
  std::atomic<bool> dropped{false};
  std::atomic<std::uint64_t> tool_calls{0};
  // The bytes of reply text so far: the reply kept for the result is cut
  // once they pass what a reply tail holds.
  std::atomic<std::uint64_t> reply_bytes{0};
  // The turn's frames on their way to the link, in order; the forwarder
  // hands each to the link, waiting for room.
  FrameChannel::Sender out;
  std::mutex backlog_mu;  // the three below
  std::size_t backlog_frames = 0;
  std::size_t backlog_bytes = 0;
  core::proto::ReadHold reader_hold;

  Shared(Turn t, std::shared_ptr<record::Records> r, FrameChannel::Sender o)
      : turn(std::move(t)), records(std::move(r)), out(std::move(o)) {}

  // Queues a frame behind the turn's earlier ones; a full backlog holds the
  // reader that delivered the event until the forwarder has drained it.
  void queue(const json::Json& frame) { queue_text(ws::frame(frame)); }
  void queue_text(std::string text) {
    const std::size_t size = text.size();
    {
      std::lock_guard lock(backlog_mu);
      backlog_frames += 1;
      backlog_bytes += size;
      if (!reader_hold && (backlog_frames >= kHoldFrames || backlog_bytes >= kHoldBytes))
        reader_hold = core::proto::hold_reader();
    }
    if (out.try_send(std::move(text)) != rt::TrySend::sent) taken(1, size);
  }
  void taken(std::size_t frames, std::size_t bytes) {
    core::proto::ReadHold released;  // let go after the lock
    std::lock_guard lock(backlog_mu);
    backlog_frames -= frames;
    backlog_bytes -= bytes;
    if (reader_hold && backlog_frames <= kHoldFrames / 2 && backlog_bytes <= kHoldBytes / 2)
      released = std::move(reader_hold);
  }

  // One event of the running turn, on whatever thread delivers it.
  void on_event(client::AcpEvent event) {
    if (const auto* update = std::get_if<client::AcpEvent::Update>(&event.event)) {
      auto kind = update->update.find("sessionUpdate");
      if (kind != update->update.end() && kind->is_string() && *kind == "tool_call") ++tool_calls;
    }
    if (auto text = record::message_chunk(event)) reply_bytes += text->size();
    json::Json frame = event_frame(turn, std::move(event));
    if (frame["action"] == kAction) {
      // The record's compact text of the stamped frame is the frame's text.
      auto recorded = records->event_text(turn.agent, turn.conversation_id, turn.request_id, std::move(frame));
      if (recorded) queue_text(std::move(*recorded));
    } else {
      queue(frame);
    }
  }

  bool truncated() const { return reply_bytes.load() > core::limits::kReplyTailBytes; }
};

// Hands the turn's frames to the current link in order, each waiting for
// room, until the turn's sender is closed and the backlog is empty. The
// frames waiting when it looks go as one run (up to kRunFrames), so a fast
// stream costs the link's lock and wake-up per run, not per frame.
// It holds the turn's state weakly: the state holds the channel's sender.
constexpr std::size_t kRunFrames = 32;
constexpr std::size_t kRunBytes = std::size_t{64} << 10;

boost::asio::awaitable<void> forward(std::weak_ptr<Shared> weak, FrameChannel::Receiver in) {
  std::vector<outbox::Message> run;
  for (;;) {
    std::optional<std::string> next = co_await in.recv();
    if (!next) break;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    while (next) {
      ++frames;
      bytes += next->size();
      run.push_back(outbox::Message::text(std::move(*next)));
      if (frames >= kRunFrames || bytes >= kRunBytes) break;
      next = in.try_recv();
    }
    const bool sent = co_await ws::send_texts_wait(run);
    if (auto shared = weak.lock()) {
      shared->taken(frames, bytes);
      note_sent(shared->turn.request_id, shared->dropped, sent);
    }
  }
}

// A failure of the request's own keys: one frame, no log record.
void refuse(std::string_view request_id, std::atomic<bool>& dropped, std::string_view error,
            const std::optional<std::string>& code = std::nullopt) {
  emit(request_id, dropped, failure_frame(kAction, request_id, error, code));
}

}  // namespace

boost::asio::awaitable<void> handle(Ctx ctx, json::Json frame) {
  auto request_id = field(frame, "request_id");
  if (!request_id) co_return;
  std::atomic<bool> early_dropped{false};
  auto agent = field(frame, "agent");
  if (!agent) {
    refuse(*request_id, early_dropped, "no agent id in the request", std::string("acp_agent_missing"));
    co_return;
  }
  const auto named = field(frame, "conversation_id");
  if (named) {
    if (auto reserved = session::reserved_conversation(*named)) {
      refuse(*request_id, early_dropped, *reserved, std::string(session::kConfigInvalid));
      co_return;
    }
  }
  json::Json prompt_value = frame.contains("prompt") ? std::move(frame["prompt"]) : json::Json();
  auto parsed = core::prompt::Prompt::from_wire(std::move(prompt_value));
  if (auto* refusal = std::get_if<core::prompt::Refusal>(&parsed)) {
    refuse(*request_id, early_dropped, refusal->text, refusal->code);
    co_return;
  }
  auto issued = issue_time(frame);
  if (!issued.ok()) {
    refuse(*request_id, early_dropped, issued.error(), std::string("acp_admission_invalid"));
    co_return;
  }
  auto open = [dir = ctx.paths.dir() / "acp-turns"] { return record::shared(dir); };
  auto ex = co_await boost::asio::this_coro::executor;
  auto opening = rt::spawn_blocking(ex, std::move(open));
  auto opened = co_await opening.join();
  if (!opened.ok() || !opened.value().ok()) {
    refuse(*request_id, early_dropped, opened.ok() ? opened.value().error() : opened.error());
    co_return;
  }

  if (ctx.events) ctx.events->acp_start();
  const auto started = std::chrono::steady_clock::now();
  Turn turn{*request_id, *agent, named ? *named : "request:" + *request_id};
  auto channel = FrameChannel::unbounded();
  auto shared = std::make_shared<Shared>(turn, std::move(opened).value().value(), std::move(channel.first));
  std::weak_ptr<Shared> weak = shared;
  rt::Task forwarder = rt::spawn(ex, forward(std::move(weak), std::move(channel.second)), "acp turn frames");
  auto sink = std::make_shared<const std::function<void(client::AcpEvent)>>(
      [shared](client::AcpEvent event) { shared->on_event(std::move(event)); });
  std::optional<json::Json> continuation;
  if (auto it = frame.find("continuation"); it != frame.end()) continuation = std::move(*it);
  auto selector = named ? core::agent::PromptSession::named(*named, std::move(continuation))
                        : core::agent::PromptSession::one_off(*request_id);
  core::agent::TurnResult ended = co_await core::prompt_recorded(
      *agent, std::move(selector), *request_id, std::move(std::get<core::prompt::Prompt>(parsed)), std::move(sink),
      issued.value());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const bool truncated = shared->truncated();

  json::Json entry = json::Json::object();
  entry["agent"] = *agent;
  entry["conversationId"] = turn.conversation_id;
  entry["durationMs"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  entry["toolCalls"] = shared->tool_calls.load();

  json::Json last;
  const json::Json* state = nullptr;
  if (ended.snapshot && ended.snapshot->is_object())
    if (auto it = ended.snapshot->find("state"); it != ended.snapshot->end() && it->is_string()) state = &*it;
  if (state && (*state == "running" || *state == "queued")) {
    last = *ended.snapshot;
    last["action"] = std::string(kAction);
    last["request_id"] = *request_id;
    entry["status"] = "in_flight";
  } else if (ended.result.ok()) {
    const types::PromptOutcome& outcome = ended.result.value();
    last = done_frame(*request_id, outcome);
    if (truncated) last["text_truncated"] = true;
    attach_result(last, ended.snapshot);
    entry["status"] = "ok";
    entry["stopReason"] = outcome.stop_reason;
    if (outcome.extra) entry["usage"] = *outcome.extra;
  } else {
    last = failure_frame(kAction, *request_id, ended.result.error());
    if (truncated) last["text_truncated"] = true;
    attach_result(last, ended.snapshot);
    entry["status"] = "error";
    entry["error"] = ended.result.error();
  }
  // Every event frame goes out before the final one.
  shared->out.close();
  (void)co_await forwarder.join();
  std::string last_text = ws::frame(last);
  const bool sent = co_await ws::send_text_wait(std::move(last_text));
  note_sent(*request_id, shared->dropped, sent);
  logs::append(ctx.paths, "acp", entry);
  if (ctx.events) ctx.events->acp_log(std::move(entry));
}

boost::asio::awaitable<void> cancel(json::Json frame) {
  auto agent = field(frame, "agent");
  auto conversation = field(frame, "conversation_id");
  if (!agent || !conversation) co_return;
  auto found = co_await core::reconcile::lookup(*agent);
  if (!found.ok()) {
    turn_log()->debug("acp: cancel for '{}' failed: {}", *agent, found.error());
    co_return;
  }
  auto cancelled = found.value()->cancel(*conversation);
  if (!cancelled.ok()) turn_log()->debug("acp: cancel for '{}' failed: {}", *agent, cancelled.error());
}

void permission_response(const json::Json& frame) {
  auto request_id = field(frame, "request_id");
  auto option_id = field(frame, "option_id");
  if (!request_id || !option_id) {
    turn_log()->debug("acp: a permission response arrived without a request id or an option id");
    return;
  }
  core::resolve_permission(*request_id, std::move(*option_id));
}

}  // namespace reda_vovu_zira::ws::acp::turn
