#include "mcp/execution.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "mcp/limits.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"

namespace reda_vovu_zira::mcp::execution {

asio::awaitable<Result<OrdinaryPeer>> ordinary_peer(std::string id) {
  auto lock = co_await clients().mu.lock();
  auto it = clients().map.find(id);
  if (it == clients().map.end() || it->second.spec.protected_browser) co_return fail(std::string(kUnavailable));
  co_return OrdinaryPeer{it->second.peer, it->second.generation};
}

asio::awaitable<Result<json::Json>> bounded_call(std::string id, OrdinaryPeer target, std::string label,
                                                 std::string method, json::Json params) {
  const auto bound = limits().call;
  auto request = target.peer.request(method, std::move(params));
  auto answer = co_await rt::with_timeout(std::move(request), bound);
  if (!answer) {
    co_await stop_instance(std::move(id), target.generation);
    co_return fail("{}: timed out after {}s", label, std::chrono::ceil<std::chrono::seconds>(bound).count());
  }
  if (!answer->ok()) co_return fail("{}: {}", label, answer->error());
  co_return std::move(**answer);
}

asio::awaitable<void> stop_instance(std::string id, std::shared_ptr<generation::Generation> gen) {
  std::optional<Running> removed;
  {
    auto lock = co_await clients().mu.lock();
    auto it = clients().map.find(id);
    if (it != clients().map.end() && it->second.generation == gen) {
      removed.emplace(std::move(it->second));
      clients().map.erase(it);
    }
  }
  removed.reset();  // begins the stop of its generation
  co_await gen->stop();
}

asio::awaitable<Result<ProtectedBrowserPeer>> ProtectedBrowserPeer::lookup(std::string id) {
  auto lock = co_await clients().mu.lock();
  auto it = clients().map.find(id);
  if (it == clients().map.end() || !it->second.spec.protected_browser) co_return fail("protected browser is not running");
  if (!it->second.pipe) co_return fail("private browser channel is unavailable");
  ProtectedBrowserPeer out;
  out.id_ = std::move(id);
  out.pipe_ = it->second.pipe;
  out.peer_ = it->second.peer;
  out.generation_ = it->second.generation;
  co_return out;
}

Result<std::string> feed_line(std::string_view session, const json::Json& values) {
  json::Json line = json::Json::object();
  line["session"] = session;
  line["values"] = values;
  std::string buf;
  buf.reserve(128);
  try {
    buf = line.dump(-1, ' ', false, json::Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail("invalid private browser values");
  }
  buf.push_back('\n');
  return buf;
}

asio::awaitable<Status> ProtectedBrowserPeer::feed(std::string session, json::Json values) const {
  auto pipe = pipe_;
  auto job = [pipe, session = std::move(session), values = std::move(values)]() -> Status {
    Result<std::string> line = feed_line(session, values);
    if (!line.ok()) return std::move(line).take_error();
    std::string& buf = *line;
    Status out;
    {
      std::lock_guard lk(pipe->mu);
      std::size_t done = 0;
      while (done < buf.size()) {
        ssize_t n = ::write(pipe->fd.get(), buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          out = fail("private browser channel failed");
          break;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    OPENSSL_cleanse(buf.data(), buf.size());
    return out;
  };
  auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn_blocking(ex, job);
  Result<Status> ran = co_await task.join();
  if (!ran.ok()) co_return fail("private browser channel stopped");
  co_return std::move(*ran);
}

asio::awaitable<void> ProtectedBrowserPeer::stop() const { co_await stop_instance(id_, generation_); }

}  // namespace reda_vovu_zira::mcp::execution
