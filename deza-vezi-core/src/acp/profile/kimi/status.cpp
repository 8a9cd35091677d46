/*
 * Reads a Kimi profile's sign-in state by starting the tool's web server, taking the loopback port
 * and token from its first usable ready line, and asking its local API on a blocking thread.
 * check_with holds CHECK_LOCK for the whole run and reads stdout until an address appears. It
 * hands that address to Query, which builds an Api for query, then stops the process. Each copy of
 * the token is wiped with OPENSSL_cleanse once used.
 */
#include "acp/profile/kimi/status.hpp"

#include <openssl/crypto.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <charconv>

#include "acp/profile/codex/status.hpp"
#include "http/request.hpp"
#include "rt/blocking.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::acp::profile::kimi::status {

namespace asio = boost::asio;
using json::Json;
using probe::member;

const rt::Mutex CHECK_LOCK;

namespace {

bool ascii_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The bytes are overwritten first, because clear alone leaves the old characters in the string's
// buffer.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The API questions on the blocking pool; the token is wiped when done.
struct Query {
  std::uint16_t port;
  std::string token;
  Limits limits;
  Query(std::uint16_t p, std::string t, Limits l) : port(p), token(std::move(t)), limits(l) {}
  Query(Query&&) = default;
  ~Query() { wipe(token); }
  // Runs on the blocking pool because query sends its requests synchronously through http::send.
  std::optional<probe::ProfileStatus> operator()() const { return query(port, token, limits); }
};

}  // namespace

std::optional<std::string> public_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  return codex::status::public_text(*value);
}

std::optional<std::pair<std::uint16_t, std::string>> server_address(std::string_view output) {
  if (!utf8::valid(output)) return std::nullopt;
  constexpr std::string_view kHost = "http://127.0.0.1:";
  constexpr std::string_view kToken = "/#token=";
  std::size_t start = 0;
  for (std::size_t nl; (nl = output.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    const std::string_view line = output.substr(start, nl - start);
    const std::size_t host = line.find(kHost);
    if (host == std::string_view::npos) continue;
    const std::size_t mark = line.find(kToken, host + kHost.size());
    if (mark == std::string_view::npos) continue;
    std::size_t t = mark + kToken.size();
    while (t < line.size() && ascii_white(line[t])) ++t;
    std::size_t e = t;
    while (e < line.size() && !ascii_white(line[e])) ++e;
    if (e == t) return std::nullopt;
    std::string_view port_text = line.substr(host + kHost.size(), mark - host - kHost.size());
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    std::uint16_t port = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() || port == 0)
      return std::nullopt;
    const std::string_view token = line.substr(t, e - t);
    if (token.size() > 256 || !std::all_of(token.begin(), token.end(), token_char)) continue;
    return std::make_pair(port, std::string(token));
  }
  return std::nullopt;
}

Api::~Api() { wipe(token_); }

// Redirects and environment proxies are off, so the request and its bearer header go only to the
// loopback port. Both copies of the header are wiped as soon as send returns. Only a 200 answer
// whose JSON body is an object with integer code 0 and an object "data" counts.
std::optional<Json> Api::get(std::string_view path) const {
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/" + std::string(path);
  std::string bearer = "Bearer " + token_;
  req.headers.emplace_back("Authorization", bearer);
  http::Limits lim;
  lim.total = limits_.request;
  lim.connect = limits_.request;
  lim.read = std::nullopt;
  lim.max_body = limits_.max_body;
  lim.follow_redirects = false;
  lim.proxy_from_environment = false;
  auto answer = http::send(req, lim);
  wipe(bearer);
  wipe(req.headers.front().second);
  if (!answer || answer->status != 200 || answer->body.size() > limits_.max_body) return std::nullopt;
  auto body = json::read(answer->body);
  if (!body || !body->is_object()) return std::nullopt;
  const Json* code = member(*body, "code");
  if (code == nullptr || !code->is_number_integer() || code->get<std::int64_t>() != 0) return std::nullopt;
  const Json* data = member(*body, "data");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  return *data;
}

// An "ok" answer needs a presentable userId and takes email and plan as optional. An "error"
// answer with unsigned status 401 or 403 means login required. Anything else gives none and leaves
// the decision to query.
std::optional<probe::ProfileStatus> user_info(const Json& data) {
  const Json* kind = member(data, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  if (*kind == "ok") {
    const Json* info = member(data, "userInfo");
    if (info == nullptr || !info->is_object() || !public_text(member(*info, "userId"))) return std::nullopt;
    probe::ProfileStatus s;
    s.state = std::string(probe::kAuthenticated);
    s.email = public_text(member(*info, "email"));
    s.plan = public_text(member(*info, "userLevelName"));
    return s;
  }
  if (*kind == "error") {
    const Json* status = member(data, "status");
    if (status != nullptr && status->is_number_unsigned() &&
        (status->get<std::uint64_t>() == 401 || status->get<std::uint64_t>() == 403))
      return probe::ProfileStatus::login_required();
  }
  return std::nullopt;
}

// If userinfo reports an error with no status member, the "auth" endpoint decides. A null
// managed_provider, or the managed provider marked revoked or unauthenticated, means login
// required; any other shape gives none.
std::optional<probe::ProfileStatus> query(std::uint16_t port, const std::string& token, const Limits& limits) {
  const Api api(token, port, limits);
  auto data = api.get("oauth/userinfo");
  if (!data) return std::nullopt;
  if (auto s = user_info(*data)) return s;
  const Json* kind = member(*data, "kind");
  if (kind == nullptr || *kind != "error" || data->contains("status")) return std::nullopt;
  auto auth = api.get("auth");
  if (!auth) return std::nullopt;
  const Json* managed = member(*auth, "managed_provider");
  if (managed == nullptr) return std::nullopt;
  if (managed->is_null()) return probe::ProfileStatus::login_required();
  const Json* name = member(*managed, "name");
  const Json* state = member(*managed, "status");
  if (name != nullptr && *name == "managed:kimi-code" && state != nullptr &&
      (*state == "revoked" || *state == "unauthenticated"))
    return probe::ProfileStatus::login_required();
  return std::nullopt;
}

asio::awaitable<probe::ProfileStatus> check(proc::Command command, const probe::Limits& limits) {
  co_return co_await check_with(std::move(command), limits, Limits{});
}

asio::awaitable<probe::ProfileStatus> check_with(proc::Command command, const probe::Limits& limits, Limits own) {
  // The lock is taken before the spawn and is released only when the guard leaves the coroutine,
  // after stop.
  rt::MutexGuard guard = co_await CHECK_LOCK.lock();
  command.in = proc::Stdio::null();
  command.out = proc::Stdio::pipe();
  command.err = proc::Stdio::null();
  // Turns off auto-update and colour and removes FORCE_COLOR, so the ready line reaches
  // server_address as plain text.
  command.env.insert_or_assign("KIMI_CODE_NO_AUTO_UPDATE", "1");
  command.env.insert_or_assign("NO_COLOR", "1");
  command.env.erase("FORCE_COLOR");
  const auto ex = co_await asio::this_coro::executor;
  auto p = probe::process::Process::spawn(ex, command);
  if (!p) co_return probe::ProfileStatus::unknown();
  probe::ProfileStatus result = probe::ProfileStatus::unknown();
  std::optional<proc::Pipe> out = p->child().take_stdout();
  if (out) {
    std::string buffer;
    std::optional<std::pair<std::uint16_t, std::string>> address;
    std::array<char, 1024> chunk;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await out->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      // A chunk that would push the buffer past max_output is dropped and reading stops. The whole
      // buffer is scanned again after each chunk because a ready line may span chunks.
      if (n == 0 || buffer.size() + n > own.max_output) break;
      buffer.append(chunk.data(), n);
      address = server_address(buffer);
      if (address || ec) break;
    }
    wipe(buffer);
    out.reset();
    if (address) {
      const std::uint16_t port = address->first;
      std::string token = std::move(address->second);
      auto task = rt::spawn_blocking(ex, Query{port, std::move(token), own});
      auto got = co_await task.join();
      // got is empty when the blocking task fails, and *got is empty when query finds nothing. In
      // either case result stays unknown.
      if (got && *got) result = std::move(**got);
    }
  }
  // The server is stopped on every path after a successful spawn, including when no address was
  // found.
  co_await p->stop(limits.stop_grace);
  co_return result;
}

}  // namespace reda_vovu_zira::acp::profile::kimi::status
