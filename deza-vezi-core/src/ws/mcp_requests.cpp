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

namespace {

// Counts its request's end when the request's frame goes, however it ends.
struct CountsEnd {
  explicit CountsEnd(std::shared_ptr<std::atomic<std::size_t>> e) : ended(std::move(e)) {}
  std::shared_ptr<std::atomic<std::size_t>> ended;
  CountsEnd(const CountsEnd&) = delete;
  CountsEnd& operator=(const CountsEnd&) = delete;
  ~CountsEnd() { ended->fetch_add(1, std::memory_order_release); }
};

}  // namespace

void McpRequests::dispatch(const Ctx& ctx, const outbox::Sender& sender, Json message) {
  if (ended_->exchange(0, std::memory_order_acq_rel) > 0 || tasks_.size() >= limits_.max_in_flight) reap();
  // A held id whose request is over (answered, or ended since the last
  // look) is free again.
  const auto held = [this](const std::string& key) {
    const auto it = handles_.find(key);
    if (it == handles_.end()) return false;
    if (!it->second.over()) return true;
    handles_.erase(it);
    return false;
  };
  const Admission admission = admit(message, held, tasks_.size(), limits_);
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
  // Captured as copies of their own (not of const references), so the task
  // moves them instead of copying them again.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  rt::Task task = rt::spawn(
      ex_,
      [ctx = ctx, sender = sender, answered, ended = ended_,
       message = std::move(message)]() mutable -> asio::awaitable<void> {
        const CountsEnd counts(std::move(ended));
        const std::size_t max_bytes = sender.limits().max_frame_bytes;
        auto text = co_await radi_mcp::reply(std::move(ctx), std::move(message), max_bytes);
        if (!text) co_return;
        // Over before its answer can reach the service: a request the
        // service sends on that answer is never refused for this one.
        answered->store(true, std::memory_order_release);
        (void)sender.send(outbox::Message::text(std::move(*text)));
      },
      "mcp request");
  tasks_.push_back(Held{task, answered});
  handles_.insert_or_assign(admission.key, Held{std::move(task), std::move(answered)});
}

void install(asio::any_io_executor ex, Limits limits) {
  client::handlers::set_mcp(client::McpRoute{
      [ex, limits](const Ctx&) -> std::unique_ptr<client::ConnectionState> { return std::make_unique<McpRequests>(ex, limits); },
      [](client::ConnectionState& table, const Ctx& ctx, const outbox::Sender& sender, Json payload) {
        static_cast<McpRequests&>(table).dispatch(ctx, sender, std::move(payload));
      }});
}

}  // namespace reda_vovu_zira::ws::mcp_requests
