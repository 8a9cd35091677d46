/*
 * Turns one "inference_request" frame into a streamed completion and its log record. handle reads
 * the request, waits for the request slot, resolves the active model and checks that its file is
 * present, then runs a job on a blocking thread that calls run_streaming. Text and reasoning
 * pieces become frame text through PieceFrames and reach the outbox in runs through HeldFrames.
 * Tool calls and token counts gather in a shared Collected, which the task reads only after
 * joining the job. The task then builds the Outcome, reports any failure with the non-blocking
 * send, and writes the log off the runtime's threads.
 */
#include "ws/inference.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <memory>

#include "llama/piece_run.hpp"
#include "llama/runtime.hpp"
#include "json_fast.hpp"
#include "log.hpp"
#include "logs.hpp"
#include "model/catalog.hpp"
#include "rt/blocking.hpp"
#include "utf8.hpp"
#include "ws/client/router.hpp"
#include "ws/frame.hpp"

namespace reda_vovu_zira::ws::inference {

namespace asio = boost::asio;
using json::Json;
namespace runtime = llama::runtime;

// Only a non-object frame or a missing or non-string "request_id" yields nothing. Every other
// member is optional: one of the wrong type keeps its default, so a string "messages" gives an
// empty list.
std::optional<Request> read_request(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  auto id = frame.find("request_id");
  if (id == frame.end() || !id->is_string()) return std::nullopt;
  Request r;
  r.request_id = id->get<std::string>();
  if (auto m = frame.find("messages"); m != frame.end() && m->is_array()) r.messages.assign(m->begin(), m->end());
  if (auto t = frame.find("tools"); t != frame.end() && t->is_array()) r.tools = *t;
  // A value as_u64 rejects keeps 512; a larger one is clamped, so 5000000000 becomes 4294967295.
  if (auto n = frame.find("max_tokens"); n != frame.end()) {
    if (auto v = json::as_u64(*n))
      r.max_tokens = *v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                     : static_cast<std::uint32_t>(*v);
  }
  if (auto e = frame.find("enable_thinking"); e != frame.end() && e->is_boolean()) r.enable_thinking = e->get<bool>();
  if (auto c = frame.find("conversation_id"); c != frame.end() && c->is_string())
    r.conversation_id = c->get<std::string>();
  return r;
}

// Members keep this insertion order in the compact text: action, request_id, then the named
// member.
Json result_frame(std::string_view request_id, std::string_view name, Json value) {
  Json f = Json::object();
  f["action"] = "inference_result";
  f["request_id"] = std::string(request_id);
  f[std::string(name)] = std::move(value);
  return f;
}

// The id is escaped once here through json::compact, and the head ends in a comma, so each piece
// only appends its name and escaped text.
PieceFrames::PieceFrames(std::string_view request_id)
    : head_(R"({"action":"inference_result","request_id":)" + json::compact(Json(std::string(request_id))) + ",") {}

std::string PieceFrames::make(std::string_view name, std::string text) const {
  std::string out;
  append(out, name, text);
  return out;
}

// The extra 8 bytes cover the quotes, colon and brace; escaping may still grow the string past the
// reservation. `name` is appended unescaped.
void PieceFrames::append(std::string& out, std::string_view name, std::string_view text) const {
  out.reserve(out.size() + head_.size() + name.size() + text.size() + 8);
  out += head_;
  out += '"';
  out += name;
  out += "\":";
  json::fast::append_string(out, text);  // escaped as json::compact escapes it
  out += '}';
}

// "error_code" is added only when a code is given; the send's result is dropped.
void fail(const outbox::Sender& sender, std::string_view request_id, std::string_view error,
          const std::optional<std::string>& code) {
  Json f = result_frame(request_id, "error", std::string(error));
  if (code) f["error_code"] = *code;
  (void)sender.send(outbox::Message::text(frame(f)));
}

// A failed run records only its error, without toolsCalled or token counts. A request without
// tools counts 0 tools.
Json log_record(const Request& request, const Outcome& outcome) {
  Json r = Json::object();
  r["source"] = "backend";
  r["model"] = outcome.model;
  r["messageCount"] = request.messages.size();
  r["toolCount"] = request.tools ? request.tools->size() : 0;
  r["maxTokens"] = request.max_tokens;
  r["ctxSize"] = outcome.ctx_size;
  r["durationMs"] = static_cast<std::uint64_t>(outcome.duration.count());
  if (request.conversation_id) r["conversationId"] = *request.conversation_id;
  if (outcome.error) {
    r["status"] = "error";
    r["error"] = *outcome.error;
  } else {
    r["status"] = "ok";
    r["toolsCalled"] = outcome.tools_called;
    if (outcome.prompt_tokens) r["promptTokens"] = *outcome.prompt_tokens;
    if (outcome.completion_tokens) r["completionTokens"] = *outcome.completion_tokens;
  }
  return r;
}

// The record is written to the file before it is moved to the host's event.
void emit_log(const Ctx& ctx, const Request& request, const Outcome& outcome) {
  Json record = log_record(request, outcome);
  logs::append(ctx.paths, "inference", record);
  if (ctx.events) ctx.events->inference_log(std::move(record));
}

namespace {

// What the streaming callback collects on the blocking thread; read by the
// task after the job has ended.
struct Collected {
  // Starts as an empty array, so the done frame carries "tool_calls" only when at least one call
  // arrived.
  Json tool_calls = Json::array();
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
};

// May wait for room in the outbox, so it is called only from the job's thread.
void send_blocking(const outbox::Sender& sender, const Json& f) {
  (void)sender.blocking_send(outbox::Message::text(frame(f)));
}

// The piece frames of the stream, handed to the outbox in runs (see
// PieceRun), each run under one lock: the link's writer, woken by a run,
// finds it whole and sends it in one write, instead of being woken for every
// frame. A run stays well inside the room the outbox keeps for a waiting
// producer, so handing one over never waits for the writer. Frames are built
// in buffers the writer has finished with, when it has given some back.
class HeldFrames {
 public:
  // Frames per run, and the capacity reserved for the run and spare vectors.
  static constexpr std::size_t kRunFrames = 16;

  HeldFrames(const outbox::Sender& sender, const PieceFrames& pieces)
      : sender_(sender), pieces_(pieces), run_(kRunFrames) {
    frames_.reserve(kRunFrames);
    spare_.reserve(kRunFrames);
  }
  // Builds the frame in a spare buffer when one is left, then lets run_ decide from the frame's
  // size whether the run is full.
  void add(std::string_view name, std::string_view text) {
    std::string frame;
    if (!spare_.empty()) {
      frame = std::move(spare_.back());
      spare_.pop_back();
    }
    pieces_.append(frame, name, text);
    run_.held(frame.size());
    frames_.push_back(outbox::Message::text(std::move(frame)));
    if (run_.full()) flush();
  }
  // After the pieces of one read.
  void received(bool more_waiting) {
    // Whether a partly filled run goes now is left to run_, given whether more pieces are waiting
    // to be read.
    if (run_.due(more_waiting)) flush();
  }
  // blocking_send_all empties frames_ and may refill spare_ with written buffers; a refused run is
  // dropped without notice.
  void flush() {
    if (!frames_.empty()) (void)sender_.blocking_send_all(frames_, &spare_);
    run_.passed();
  }

 private:
  // Both references point into the job's frame, which outlives this object.
  const outbox::Sender& sender_;
  const PieceFrames& pieces_;
  std::vector<outbox::Message> frames_;
  std::vector<std::string> spare_;
  llama::PieceRun run_;
};

}  // namespace

asio::awaitable<void> handle(Json frame_value, Ctx ctx, outbox::Sender sender) {
  auto read = read_request(frame_value);
  if (!read) co_return;
  // Shared so the job and the logging step read the same request without copying its messages.
  auto request = std::make_shared<const Request>(std::move(*read));
  const std::string& id = request->request_id;

  // The permit stays in scope until handle returns, covering the job and the log.
  auto permit = co_await runtime::request_slot().acquire("inference");
  if (!permit.ok()) {
    fail(sender, id, permit.error());
    co_return;
  }
  auto active = runtime::active_config();
  if (!active) {
    fail(sender, id, "radi inference not configured");
    co_return;
  }
  // The presence check may hash the whole model file the first time.
  auto look = [paths = ctx.paths, model_id = active->first] { return model::path_if_present(paths, model_id); };
  auto file = co_await rt::blocking(look);
  if (!file) {
    fail(sender, id, "radi model not downloaded");
    co_return;
  }
  // Requests refused above raise no start event and write no log record.
  if (ctx.events) ctx.events->inference_start();

  auto collected = std::make_shared<Collected>();
  const std::string model_path = utf8::lossy(file->native());
  const auto opts = active->second;
  // The measured duration excludes the waits for the slot and for the model check.
  const auto started = std::chrono::steady_clock::now();
  // Captures by value, since the job runs on another thread while this task is suspended at the
  // join.
  auto job = [request, collected, sender, model_path, opts]() -> std::optional<runtime::InferenceError> {
    const std::string& rid = request->request_id;
    const PieceFrames pieces(rid);
    HeldFrames held(sender, pieces);
    auto failed = runtime::run_streaming(
        model_path, opts, request->messages, request->tools, request->max_tokens, request->enable_thinking,
        [&](runtime::InferenceEvent event) {
          if (auto* c = std::get_if<runtime::Content>(&event)) {
            held.add("delta", c->text);
          } else if (auto* r = std::get_if<runtime::Reasoning>(&event)) {
            held.add("thinking_delta", r->text);
          } else if (auto* call = std::get_if<llama::server::ToolCall>(&event)) {
            Json entry = Json::object();
            entry["id"] = std::move(call->id);
            entry["name"] = std::move(call->name);
            entry["arguments"] = std::move(call->arguments);
            collected->tool_calls.push_back(std::move(entry));
          } else if (auto* done = std::get_if<runtime::Done>(&event)) {
            collected->prompt_tokens = done->prompt_tokens;
            collected->completion_tokens = done->completion_tokens;
            // Pending pieces are flushed before the done frame, so it always follows the last
            // delta.
            Json f = result_frame(rid, "done", true);
            if (!collected->tool_calls.empty()) f["tool_calls"] = collected->tool_calls;
            held.flush();
            send_blocking(sender, f);
          }
        },
        [&](bool more_waiting) { held.received(more_waiting); });
    // A failed stream's pieces go before its failure frame.
    held.flush();
    return failed;
  };
  const auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn_blocking(ex, std::move(job));
  // Not ok when the job itself failed; otherwise it holds the stream's InferenceError, if any.
  auto ended = co_await task.join();
  Outcome outcome;
  outcome.model = active->first;
  outcome.ctx_size = opts.ctx_size;
  outcome.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Three endings: the task failed, the stream failed with a message and an optional code, or the
  // stream finished and its collected counts go into the outcome.
  if (!ended.ok()) {
    const std::string text = fmt::format("inference task failed: {}", ended.error());
    fail(sender, id, text);
    outcome.error = text;
  } else if (auto& failed = ended.value()) {
    fail(sender, id, failed->message, failed->code);
    outcome.error = failed->message;
  } else {
    outcome.tools_called = collected->tool_calls.size();
    outcome.prompt_tokens = collected->prompt_tokens;
    outcome.completion_tokens = collected->completion_tokens;
  }
  // Runs on a blocking thread, since the log append writes a file; it happens on every path past
  // the model check.
  auto log_it = [ctx, request, outcome] { emit_log(ctx, *request, outcome); };
  co_await rt::blocking(log_it);
}

// Each "inference_request" frame gets its own task running handle.
void install() {
  (void)client::handlers::set_task("inference_request", [](client::TaskInput in) -> asio::awaitable<void> {
    return handle(std::move(in.frame), std::move(in.ctx), std::move(in.sender));
  });
}

}  // namespace reda_vovu_zira::ws::inference
