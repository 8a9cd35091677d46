/*
 * Runs calls against the registry's MCP servers and feeds secret values to the protected browser.
 * Lookups take the registry's lock and copy out a peer together with its generation. bounded_call
 * uses the peer's timed request, and on a timeout it stops that same generation through
 * stop_instance. feed builds one JSON line in a buffer that wipes whatever it outgrows, then
 * writes the line to the browser's pipe on a blocking thread.
 */
#include "mcp/execution.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/limits.hpp"
#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "secrets/wipe.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::mcp::execution {

namespace {

// With the registry's lock held.
Result<OrdinaryPeer> find_ordinary(const std::string& id) {
  auto it = clients().map.find(id);
  // A missing id and an id that names a protected browser entry give the same kUnavailable error,
  // so this path never hands out a protected browser's peer.
  if (it == clients().map.end() || it->second.spec.protected_browser) return fail(std::string(kUnavailable));
  return OrdinaryPeer{it->second.peer, it->second.generation};
}

}  // namespace

asio::awaitable<Result<OrdinaryPeer>> ordinary_peer(std::string id) {
  auto lock = co_await clients().mu.lock();
  co_return find_ordinary(id);
}

std::optional<Result<OrdinaryPeer>> ordinary_peer_now(const std::string& id) {
  std::optional<rt::MutexGuard> lock = clients().mu.try_lock();
  // Returns nothing, instead of waiting, while the lock is held elsewhere.
  if (!lock) return std::nullopt;
  return find_ordinary(id);
}

asio::awaitable<Result<json::Json>> bounded_call(std::string id, OrdinaryPeer target, std::string_view verb,
                                                 std::string subject, std::string_view method, json::Json params) {
  const auto bound = limits().call;
  auto request = target.peer.request_within(method, std::move(params), bound);
  auto answer = co_await std::move(request);
  // No answer means the bound passed, and request_within has already forgotten the request. The
  // instance that failed to answer is then stopped by its generation, so an instance restarted
  // under the id in the meantime survives.
  if (!answer) {
    co_await stop_instance(std::move(id), target.generation);
    // Rounded up: a 1500 ms bound reports "timed out after 2s", and a 500 ms bound reports "1s".
    co_return fail("{} '{}': timed out after {}s", verb, subject,
                   std::chrono::ceil<std::chrono::seconds>(bound).count());
  }
  if (!answer->ok()) co_return fail("{} '{}': {}", verb, subject, answer->error());
  co_return std::move(**answer);
}

asio::awaitable<void> stop_instance(std::string id, std::shared_ptr<generation::Generation> gen) {
  std::optional<Running> removed;
  {
    auto lock = co_await clients().mu.lock();
    auto it = clients().map.find(id);
    // Only the generation asked for is removed. If the id was restarted since, the newer entry
    // stays in the map, and only the old generation is stopped below.
    if (it != clients().map.end() && it->second.generation == gen) {
      removed.emplace(std::move(it->second));
      clients().map.erase(it);
    }
  }
  // This happens after the block has released the registry's lock, so the stop never runs under
  // that lock.
  removed.reset();  // begins the stop of its generation
  co_await gen->stop();
}

asio::awaitable<Result<ProtectedBrowserPeer>> ProtectedBrowserPeer::lookup(std::string id) {
  auto lock = co_await clients().mu.lock();
  auto it = clients().map.find(id);
  if (it == clients().map.end() || !it->second.spec.protected_browser) co_return fail("protected browser is not running");
  // A protected browser entry that has no pipe gets its own error, separate from the one for an
  // entry that is not running.
  if (!it->second.pipe) co_return fail("private browser channel is unavailable");
  ProtectedBrowserPeer out;
  out.id_ = std::move(id);
  out.pipe_ = it->second.pipe;
  out.peer_ = it->second.peer;
  out.generation_ = it->second.generation;
  co_return out;
}

namespace {

// A byte buffer for text that holds secret values: it starts at 128 bytes,
// and every buffer it outgrows is wiped before it is released.
class WipingBuffer {
 public:
  WipingBuffer() { buf_.reserve(128); }
  WipingBuffer(const WipingBuffer&) = delete;
  WipingBuffer& operator=(const WipingBuffer&) = delete;
  ~WipingBuffer() { secrets::wipe(buf_); }

  void append(std::string_view s) {
    if (buf_.size() + s.size() > buf_.capacity()) {
      std::string bigger;
      // The new size is double the old one, or the exact need if that is more. At capacity 128
      // with 120 bytes held, appending 20 reserves max(256, 140) = 256. Growing by hand keeps
      // std::string from releasing the old bytes unwiped.
      bigger.reserve(std::max(buf_.capacity() * 2, buf_.size() + s.size()));
      bigger.append(buf_);
      secrets::wipe(buf_);
      buf_.swap(bigger);
    }
    buf_.append(s);
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // The text; the buffer is left empty (the caller wipes what it takes).
  std::string take() { return std::exchange(buf_, std::string()); }

 private:
  std::string buf_;
};

// A JSON string as the library writes it compactly; false when `s` is not
// valid UTF-8.
bool write_string(WipingBuffer& out, std::string_view s) {
  if (!utf8::valid(s)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // `run` marks the first byte not yet copied. Each unescaped stretch is copied in one piece just
  // before an escape, and the rest once at the end.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* escaped = nullptr;
    char u[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    switch (c) {
      case '"': escaped = "\\\""; break;
      case '\\': escaped = "\\\\"; break;
      case '\b': escaped = "\\b"; break;
      case '\f': escaped = "\\f"; break;
      case '\n': escaped = "\\n"; break;
      case '\r': escaped = "\\r"; break;
      case '\t': escaped = "\\t"; break;
      default:
        if (c < 0x20) {
          u[4] = kHex[c >> 4];
          u[5] = kHex[c & 0x0F];
          escaped = u;
        }
    }
    if (!escaped) continue;
    out.append(s.substr(run, i - run));
    out.append(escaped);
    run = i + 1;
  }
  out.append(s.substr(run));
  out.push_back('"');
  return true;
}

// `v` in the library's compact form, written straight into `out` so that no
// unwiped copy of a value is left behind. False on text that is not UTF-8.
bool write_value(WipingBuffer& out, const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        // On failure, the partial text stays in `out`, and the buffer's destructor wipes it.
        if (!write_string(out, it.key())) return false;
        out.push_back(':');
        if (!write_value(out, it.value())) return false;
      }
      out.push_back('}');
      return true;
    }
    case json::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_value(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::Json::value_t::string:
      return write_string(out, v.get_ref<const std::string&>());
    default: {
      // Numbers, booleans and null: short texts, wiped once copied.
      std::string text = v.dump();
      out.append(text);
      secrets::wipe(text);
      return true;
    }
  }
}

// Overwrites every string inside `v` (keys stay: they name fields, never hold
// values), without recursion.
void wipe_values(json::Json& v) {
  // The pointers into `v` stay valid because the loop only overwrites string contents and never
  // adds or removes elements.
  std::vector<json::Json*> stack{&v};
  while (!stack.empty()) {
    json::Json* j = stack.back();
    stack.pop_back();
    if (j->is_string()) {
      secrets::wipe(j->get_ref<std::string&>());
    } else if (j->is_structured()) {
      for (auto& item : *j) stack.push_back(&item);
    }
  }
}

}  // namespace

// Builds {"session":…,"values":…} followed by a newline. Invalid UTF-8 in the session or in any
// value gives the same error.
Result<std::string> feed_line(std::string_view session, const json::Json& values) {
  WipingBuffer buf;
  buf.append("{\"session\":");
  if (!write_string(buf, session)) return fail("invalid private browser values");
  buf.append(",\"values\":");
  if (!write_value(buf, values)) return fail("invalid private browser values");
  buf.append("}\n");
  return buf.take();
}

asio::awaitable<Status> ProtectedBrowserPeer::feed(std::string session, json::Json values) const {
  auto pipe = pipe_;
  // The job owns the only copy of the values and wipes it, and the line, once written.
  auto job = [pipe, session = std::move(session), values = std::move(values)]() mutable -> Status {
    Result<std::string> line = feed_line(session, values);
    // The values are wiped at once, whether or not the line was built, so during the write they
    // live only in `line`.
    wipe_values(values);
    if (!line.ok()) return std::move(line).take_error();
    std::string& buf = *line;
    Status out;
    {
      // Held across the whole write, so the lines of feeds that share this pipe's lock never
      // interleave.
      std::lock_guard lk(pipe->mu);
      std::size_t done = 0;
      while (done < buf.size()) {
        ssize_t n = ::write(pipe->fd.get(), buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short write carries on from `done`. A return of zero bytes, or any error other than
        // EINTR, ends the feed with a failure.
        if (n <= 0) {
          out = fail("private browser channel failed");
          break;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    secrets::wipe(buf);
    return out;
  };
  auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn_blocking(ex, std::move(job));
  Result<Status> ran = co_await task.join();
  // The blocking job itself could not be joined, which is a different error from a write that
  // failed inside the job.
  if (!ran.ok()) co_return fail("private browser channel stopped");
  co_return std::move(*ran);
}

// Stops the generation this peer was looked up with, so a browser restarted in the meantime keeps
// running.
asio::awaitable<void> ProtectedBrowserPeer::stop() const { co_await stop_instance(id_, generation_); }

}  // namespace reda_vovu_zira::mcp::execution
