/*
 * Serves "decision_request" frames: install registers a direct handler that spawns one coroutine
 * per frame. handle validates the frame, takes the decision slot, resolves the configured model to
 * a file on a blocking thread, runs the decision on another blocking thread, and answers with a
 * "decision_result" frame holding the result or an error and code. A frame that is not an object
 * or lacks a string "request_id" gets no reply; every other path sends exactly one, and the slot
 * is released before replying.
 */
#include "ws/decision.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "decision_model/catalog.hpp"
#include "llama/decision.hpp"
#include "log.hpp"
#include "rt/blocking.hpp"
#include "rt/task.hpp"
#include "utf8.hpp"
#include "ws/client/router.hpp"
#include "ws/frame.hpp"

namespace reda_vovu_zira::ws::decision {

namespace asio = boost::asio;
using json::Json;
using reda_vovu_zira::decision::Refusal;

namespace {

auto& decision_log() {
  static auto logger = log::get("reda_vovu_zira::ws::decision");
  return logger;
}

// The send result is ignored, so a reply that cannot be queued is dropped without notice.
void reply(const outbox::Sender& sender, const Json& f) { (void)sender.send(outbox::Message::text(frame(f))); }

}  // namespace

Json result_frame(std::string_view request_id, Json result) {
  // These keys are set over the decision's own result, so any same-named keys it returned are
  // overwritten.
  result["action"] = "decision_result";
  result["request_id"] = std::string(request_id);
  return result;
}

Json refusal_frame(std::string_view request_id, const Refusal& refusal) {
  Json f = Json::object();
  f["action"] = "decision_result";
  f["request_id"] = std::string(request_id);
  f["error"] = refusal.message;
  f["error_code"] = refusal.code;
  return f;
}

std::variant<Json, Refusal> answer(const std::string& model_id, const std::string& model_path, const Json& body) {
  return reda_vovu_zira::decision::decide(model_id, model_path, body);
}

asio::awaitable<void> handle(Json incoming, Ctx ctx, outbox::Sender sender) {
  if (!incoming.is_object()) co_return;
  auto rid = incoming.find("request_id");
  if (rid == incoming.end() || !rid->is_string()) co_return;
  const std::string id = rid->get<std::string>();

  auto validated = reda_vovu_zira::decision::request(incoming);
  if (auto* refused = std::get_if<Refusal>(&validated)) {
    reply(sender, refusal_frame(id, *refused));
    co_return;
  }
  // Shared and const, so the blocking job reads the body without a copy while this coroutine still
  // uses it for the question count.
  auto body = std::make_shared<const Json>(std::move(std::get<Json>(validated)));

  // From here on each return path releases the permit by hand before replying, so a new early
  // return must do the same.
  auto permit = co_await llama::decision::request_slot().acquire("decision");
  if (!permit.ok()) {
    reply(sender, refusal_frame(id, Refusal::make("busy", permit.error())));
    co_return;
  }
  auto model_id = llama::decision::decision_model();
  if (!model_id) {
    permit.value().release();
    reply(sender, refusal_frame(id, Refusal::make("not_configured", "radi decisions not configured")));
    co_return;
  }
  // The presence check may hash the whole model file the first time.
  auto look = [paths = ctx.paths, m = *model_id] { return decision_model::path_if_present(paths, m); };
  auto file = co_await rt::blocking(look);
  if (!file) {
    permit.value().release();
    reply(sender, refusal_frame(id, Refusal::make("not_configured", "radi decision model not downloaded")));
    co_return;
  }

  const std::size_t questions = body->at("questions").size();
  const auto started = std::chrono::steady_clock::now();
  // The job captures its own copies of the model id and path plus the shared body, so it needs
  // nothing from this coroutine's frame.
  auto job = [m = *model_id, path = utf8::lossy(file->native()), body] { return answer(m, path, *body); };
  const auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn_blocking(ex, std::move(job));
  auto ended = co_await task.join();
  // The time covers only the decision job, not the wait for the slot or the model lookup.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  permit.value().release();

  // A failure of the task itself is reported as "failed"; a refusal from the decision is passed on
  // below with its own code.
  if (!ended.ok()) {
    reply(sender, refusal_frame(id, Refusal::make("failed", fmt::format("decision task failed: {}", ended.error()))));
    co_return;
  }
  auto& outcome = ended.value();
  if (auto* refused = std::get_if<Refusal>(&outcome)) {
    decision_log()->warn("decision: {} failed after {} ms: {}", *model_id, ms.count(), refused->message);
    reply(sender, refusal_frame(id, *refused));
    co_return;
  }
  decision_log()->info("decision: {} answered {} question(s) in {} ms", *model_id, questions, ms.count());
  reply(sender, result_frame(id, std::move(std::get<Json>(outcome))));
}

// The frame is moved and the context and sender copied into the coroutine, so it outlives the
// handler call that spawned it.
void spawn(const asio::any_io_executor& ex, const Ctx& ctx, const outbox::Sender& sender, Json incoming) {
  (void)rt::spawn(
      ex, [ctx, sender, f = std::move(incoming)]() mutable { return handle(std::move(f), ctx, sender); },
      "decision request");
}

void install(const asio::any_io_executor& ex) {
  (void)client::handlers::set_direct("decision_request",
                                     [ex](const Ctx& ctx, const outbox::Sender& sender, Json& incoming) {
                                       spawn(ex, ctx, sender, std::move(incoming));
                                     });
}

}  // namespace reda_vovu_zira::ws::decision
