#include "ws/mcp_requests.hpp"

#include <algorithm>
#include <utility>

#include "secrets/browser_session.hpp"
#include "ws/frame.hpp"
#include "ws/radi_mcp/handle.hpp"

namespace reda_vovu_zira::ws::mcp_requests {

using json::Json;

McpRequests::McpRequests(asio::any_io_executor ex, Limits limits) : ex_(std::move(ex)), limits_(limits) {}

McpRequests::~McpRequests() {
  for (const auto& t : tasks_) t.task.abort();
  rt::spawn(
      ex_,
      []() -> asio::awaitable<void> { co_await secrets::browser_session::close_all(); },
      "mcp browser close");
}

void McpRequests::reap() {
  std::erase_if(tasks_, [](const Held& t) { return t.over(); });
  std::erase_if(handles_, [](const auto& kv) { return kv.second.over(); });
}

void McpRequests::dispatch(const Ctx& ctx, const outbox::Sender& sender, Json message) {
  reap();
  const Admission admission =
      admit(message, [this](const std::string& key) { return handles_.contains(key); }, tasks_.size(), limits_);
  switch (admission.kind) {
    case Admission::Kind::ignore: return;
    case Admission::Kind::cancel:
      if (auto it = handles_.find(admission.key); it != handles_.end()) {
        rt::Task task = std::move(it->second.task);
        handles_.erase(it);
        task.abort();
      }
      return;
    case Admission::Kind::refuse:
      (void)sender.send(outbox::Message::text(radi_mcp::reply_text(too_many(message["id"]))));
      return;
    case Admission::Kind::run: break;
  }

  // A request is a task of its own: its steps (the gate's task, the waits on
  // the local server, the reply) follow one another in order, on its own
  // strand when several workers run the node and on its one worker otherwise.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  rt::Task task = rt::spawn(
      ex_,
      [ctx, sender, answered, message = std::move(message)]() mutable -> asio::awaitable<void> {
        auto text = co_await radi_mcp::reply(ctx, std::move(message), sender.limits().max_frame_bytes);
        if (!text) co_return;
        // Over before its answer can reach the service: a request the
        // service sends on that answer is never refused for this one.
        answered->store(true, std::memory_order_release);
        (void)sender.send(outbox::Message::text(std::move(*text)));
      },
      "mcp request");
  tasks_.push_back(Held{task, answered});
  handles_.emplace(admission.key, Held{std::move(task), std::move(answered)});
}

void install(asio::any_io_executor ex, Limits limits) {
  client::handlers::set_mcp(client::McpRoute{
      [ex, limits](const Ctx&) -> std::unique_ptr<client::ConnectionState> { return std::make_unique<McpRequests>(ex, limits); },
      [](client::ConnectionState& table, const Ctx& ctx, const outbox::Sender& sender, Json payload) {
        static_cast<McpRequests&>(table).dispatch(ctx, sender, std::move(payload));
      }});
}

}  // namespace reda_vovu_zira::ws::mcp_requests
