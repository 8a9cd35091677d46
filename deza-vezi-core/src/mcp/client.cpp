#include "mcp/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json_fast.hpp"
#include "log.hpp"
#include "mcp/message.hpp"
#include "rt/time.hpp"

#ifndef DEZA_VEZI_VERSION
#define DEZA_VEZI_VERSION "0.0.0"
#endif

namespace reda_vovu_zira::mcp {

namespace detail {

// The bounded requests' deadlines share one timer, armed for the earliest:
// a request answered in time costs an entry in `deadlines`, not a timer and
// a race of its own. Everything here is used under `mu`.
using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::int64_t>;

struct Pending {
  rt::OneShotSender<Result<json::Json>> answer;
  std::optional<Deadlines::iterator> deadline;  // a bounded request's entry
};

struct ClientState {
  std::mutex mu;
  Transport* transport = nullptr;  // owned by the service task; null once it closes
  std::int64_t next_id = 0;
  std::unordered_map<std::int64_t, Pending> pending;
  Deadlines deadlines;
  std::unordered_set<std::int64_t> expired;  // bounded requests whose time ran out, until their waiters see it
  std::optional<asio::steady_timer> timer;  // made by start_client
  std::optional<std::chrono::steady_clock::time_point> armed;  // the timer's expiry while it waits
  json::Json server_info;  // written once by start_client before the peer is handed out

  // Drops request `id`; the caller drops its sender once `mu` is released.
  rt::OneShotSender<Result<json::Json>> forget(std::int64_t id) {
    rt::OneShotSender<Result<json::Json>> dropped;
    if (auto it = pending.find(id); it != pending.end()) {
      if (it->second.deadline) deadlines.erase(*it->second.deadline);
      dropped = std::move(it->second.answer);
      pending.erase(it);
    }
    expired.erase(id);
    return dropped;
  }
};

namespace {

void arm(const std::shared_ptr<ClientState>& st);

// Ends the bounded requests whose deadline has passed: their waiters wake
// with nothing (when `ended` goes, after `mu` is released) and find their id
// among the expired.
void sweep(const std::shared_ptr<ClientState>& st, std::vector<rt::OneShotSender<Result<json::Json>>>& ended) {
  const auto now = std::chrono::steady_clock::now();
  while (!st->deadlines.empty() && st->deadlines.begin()->first <= now) {
    const std::int64_t id = st->deadlines.begin()->second;
    st->deadlines.erase(st->deadlines.begin());
    if (auto it = st->pending.find(id); it != st->pending.end()) {
      it->second.deadline.reset();
      ended.push_back(std::move(it->second.answer));
      st->pending.erase(it);
      st->expired.insert(id);
    }
  }
}

// Sets the timer for the earliest deadline unless it already waits for it.
void arm(const std::shared_ptr<ClientState>& st) {
  if (st->deadlines.empty() || !st->timer) return;
  const auto at = st->deadlines.begin()->first;
  if (st->armed && *st->armed <= at) return;
  st->armed = at;
  st->timer->expires_at(at);  // a wait set for a later time ends as cancelled
  st->timer->async_wait([weak = std::weak_ptr<ClientState>(st), at](const boost::system::error_code& ec) {
    if (ec) return;  // replaced by an earlier deadline, or the client is gone
    auto live = weak.lock();
    if (!live) return;
    std::vector<rt::OneShotSender<Result<json::Json>>> ended;
    std::lock_guard lk(live->mu);
    if (live->armed != at) return;  // re-armed since
    live->armed.reset();
    sweep(live, ended);
    arm(live);
  });
}

}  // namespace

}  // namespace detail

namespace {

using json::Json;
using detail::ClientState;

auto client_log() { return log::get("reda_vovu_zira::mcp::client"); }

constexpr std::string_view kClosed = "connection closed";

// Queues one message on the transport while the service runs.
Status send_text(ClientState& st, std::string text) {
  std::lock_guard lk(st.mu);
  if (!st.transport) return fail(std::string(kClosed));
  return st.transport->send(std::move(text));
}

void answer(ClientState& st, const Json& id, Json body, bool error) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg[error ? "error" : "result"] = std::move(body);
  (void)send_text(st, json::compact(msg));
}

// One incoming message: a response to one of our requests, a request or a
// notification of the server, or something JSON-RPC does not allow.
void dispatch(ClientState& st, Json msg) {
  Incoming in = classify(msg);
  switch (in.kind) {
    case Incoming::Kind::request:
      // The default client handler: a ping is answered, nothing else is offered.
      if (in.ping) {
        answer(st, in.id, Json::object(), false);
      } else {
        answer(st, in.id, Json{{"code", -32601}, {"message", "Method not found"}}, true);
      }
      return;
    case Incoming::Kind::notification: return;  // notifications need nothing from us
    case Incoming::Kind::stray: client_log()->debug("mcp: response with an id we never sent"); return;
    case Incoming::Kind::response: {
      rt::OneShotSender<Result<Json>> waiter;
      {
        std::lock_guard lk(st.mu);
        auto it = st.pending.find(in.response_to);
        if (it == st.pending.end()) return;  // the caller stopped waiting, or its time ran out
        waiter = std::move(it->second.answer);
        if (it->second.deadline) st.deadlines.erase(*it->second.deadline);
        st.pending.erase(it);
      }
      waiter.send(std::move(in.reply));
      return;
    }
    case Incoming::Kind::invalid: break;
  }
  client_log()->warn("mcp: invalid JSON-RPC message ignored");
  answer(st, nullptr, Json{{"code", -32600}, {"message", "Invalid request"}}, true);
}

asio::awaitable<void> read_loop(std::shared_ptr<ClientState> st, std::shared_ptr<Transport> t) {
  for (;;) {
    // A read brings a burst of answers: those already read are taken
    // without a wait each.
    std::optional<std::string> line = t->buffered();
    if (!line) line = co_await t->receive();
    if (!line) break;
    auto msg = json::parse(*line);
    if (!msg.ok()) {
      client_log()->warn("mcp: ignored a line that is not JSON ({} bytes)", line->size());
      continue;
    }
    dispatch(*st, std::move(*msg));
  }
}

asio::awaitable<void> serve(std::shared_ptr<ClientState> st, std::shared_ptr<Transport> t, rt::CancelToken cancel) {
  auto loop = read_loop(st, t);
  co_await rt::with_cancel(std::move(loop), cancel);
  decltype(st->pending) orphans;
  {
    std::lock_guard lk(st->mu);
    st->transport = nullptr;
    orphans.swap(st->pending);
    st->deadlines.clear();
    if (st->timer) st->timer->cancel();
    st->armed.reset();
  }
  orphans.clear();  // every waiting request learns that the connection closed
  Status closed = co_await t->close();
  if (!closed.ok()) client_log()->warn("mcp: closing the server's transport failed: {}", closed.error());
}

}  // namespace

asio::awaitable<std::optional<Result<Json>>> Peer::send_and_wait(std::string_view method, Json params,
                                                                 std::optional<std::chrono::steady_clock::duration> bound) const {
  auto [tx, rx] = rt::oneshot<Result<Json>>();
  std::int64_t id = 0;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->transport) co_return fail(std::string(kClosed));
    id = st_->next_id++;
    // {"jsonrpc":"2.0","id":id,"method":method,"params":params} written straight from its parts.
    std::string text;
    text.reserve(64);
    text += R"({"jsonrpc":"2.0","id":)";
    text += std::to_string(id);
    text += R"(,"method":)";
    json::fast::append_string(text, method);
    if (!params.is_null()) {
      text += R"(,"params":)";
      json::fast::append(text, params);
    }
    text += '}';
    Status sent = st_->transport->send(std::move(text));
    if (!sent.ok()) co_return std::move(sent).take_error();
    detail::Pending p{std::move(tx), std::nullopt};
    if (bound) p.deadline = st_->deadlines.emplace(std::chrono::steady_clock::now() + *bound, id);
    st_->pending.emplace(id, std::move(p));
    if (bound) detail::arm(st_);
  }
  // A caller that stops waiting forgets its request.
  struct Forget {
    std::shared_ptr<ClientState> st;
    std::int64_t id;
    ~Forget() {
      rt::OneShotSender<Result<Json>> dropped;
      std::lock_guard lk(st->mu);
      dropped = st->forget(id);
    }
  } forget{st_, id};
  std::optional<Result<Json>> answer = co_await rx.recv();
  if (!answer) {
    std::lock_guard lk(st_->mu);
    if (st_->expired.contains(id)) co_return std::nullopt;
    co_return fail(std::string(kClosed));
  }
  co_return std::move(*answer);
}

asio::awaitable<Result<Json>> Peer::request(std::string_view method, Json params) const {
  auto sent = send_and_wait(method, std::move(params), std::nullopt);
  std::optional<Result<Json>> answer = co_await std::move(sent);
  if (!answer) co_return fail(std::string(kClosed));  // never: an unbounded request has no deadline
  co_return std::move(*answer);
}

asio::awaitable<std::optional<Result<Json>>> Peer::request_within(std::string_view method, Json params,
                                                                  std::chrono::steady_clock::duration bound) const {
  return send_and_wait(method, std::move(params), bound);
}

Status Peer::notify(std::string_view method, Json params) const {
  json::ObjectOf msg(3);
  msg.add("jsonrpc", "2.0").add("method", std::string(method));
  if (!params.is_null()) msg.add("params", std::move(params));
  return send_text(*st_, json::compact(msg.take()));
}

const Json& Peer::server_info() const { return st_->server_info; }

asio::awaitable<rt::TaskEnd> RunningService::cancel() {
  armed_ = false;
  cancel_.cancel();
  co_return co_await task_.join();
}

asio::awaitable<Result<RunningService>> start_client(std::unique_ptr<Transport> transport, rt::CancelToken cancel,
                                                    ClientLimits limits) {
  auto st = std::make_shared<ClientState>();
  st->transport = transport.get();
  std::shared_ptr<Transport> t(std::move(transport));
  auto ex = co_await asio::this_coro::executor;
  // On the service's own executor: the timer lives as long as the transport's
  // streams, on the same runtime.
  st->timer.emplace(ex);
  rt::Task task = rt::spawn(
      ex, [st, t, cancel]() -> asio::awaitable<void> { co_await serve(st, t, cancel); }, "mcp client");
  t.reset();
  RunningService service(task, cancel, Peer(st));

  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", kClientName}, {"version", DEZA_VEZI_VERSION}};
  auto init = service.peer().request("initialize", std::move(params));
  auto answered = co_await rt::with_timeout(std::move(init), limits.initialize);
  if (!answered) co_return fail("initialize timed out");
  if (!answered->ok()) co_return std::move(*answered).take_error();
  if (!(*answered)->is_object()) co_return fail("invalid initialize result");
  st->server_info = std::move(**answered);
  DV_CO_TRY(service.peer().notify("notifications/initialized", nullptr));
  co_return std::move(service);
}

}  // namespace reda_vovu_zira::mcp
