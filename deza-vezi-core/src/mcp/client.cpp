#include "mcp/client.hpp"

#include <utility>
#include <vector>

#include "log.hpp"
#include "mcp/message.hpp"
#include "rt/time.hpp"

#ifndef DEZA_VEZI_VERSION
#define DEZA_VEZI_VERSION "0.0.0"
#endif

namespace reda_vovu_zira::mcp {

namespace detail {

struct ClientState {
  std::mutex mu;
  Transport* transport = nullptr;  // owned by the service task; null once it closes
  std::int64_t next_id = 0;
  std::unordered_map<std::int64_t, rt::OneShotSender<Result<json::Json>>> pending;
  json::Json server_info;  // written once by start_client before the peer is handed out
};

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
        if (it == st.pending.end()) return;  // the caller stopped waiting
        waiter = std::move(it->second);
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
  while (auto line = co_await t->receive()) {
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
  }
  orphans.clear();  // every waiting request learns that the connection closed
  Status closed = co_await t->close();
  if (!closed.ok()) client_log()->warn("mcp: closing the server's transport failed: {}", closed.error());
}

}  // namespace

asio::awaitable<Result<Json>> Peer::request(std::string_view method, Json params) const {
  auto [tx, rx] = rt::oneshot<Result<Json>>();
  std::int64_t id = 0;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->transport) co_return fail(std::string(kClosed));
    id = st_->next_id++;
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    if (!params.is_null()) msg["params"] = std::move(params);
    Status sent = st_->transport->send(json::compact(msg));
    if (!sent.ok()) co_return std::move(sent).take_error();
    st_->pending.emplace(id, std::move(tx));
  }
  // A caller that stops waiting forgets its request.
  struct Forget {
    std::shared_ptr<ClientState> st;
    std::int64_t id;
    ~Forget() {
      rt::OneShotSender<Result<Json>> dropped;
      std::lock_guard lk(st->mu);
      if (auto it = st->pending.find(id); it != st->pending.end()) {
        dropped = std::move(it->second);
        st->pending.erase(it);
      }
    }
  } forget{st_, id};
  std::optional<Result<Json>> answer = co_await rx.recv();
  if (!answer) co_return fail(std::string(kClosed));
  co_return std::move(*answer);
}

Status Peer::notify(std::string_view method, Json params) const {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  if (!params.is_null()) msg["params"] = std::move(params);
  return send_text(*st_, json::compact(msg));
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
