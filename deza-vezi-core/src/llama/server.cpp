/*
 * Starts and talks to local inference server processes. spawn checks the model file, resolves the
 * program, reserves a loopback port and a random key, launches the program in its own process
 * group, then polls /health until it answers, the child exits, starts are abandoned or the
 * deadline passes. Each spawned Process registers in g_live, so abandon_starts can kill every one
 * and wake pollers through g_live_cv. chat_stream and systemone post JSON with the bearer key and
 * map error answers to InferenceError codes.
 */
#include "llama/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

#include "download/verify.hpp"
#include "http/request.hpp"
#include "llama/discovery.hpp"
#include "llama/stream.hpp"
#include "log.hpp"
#include "proc/child.hpp"
#include "proc/env.hpp"
#include "proc/fd.hpp"
#include "proc/raw_spawn.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::llama::server {

namespace fs = std::filesystem;
using runtime::InferenceError;

namespace {

std::mutex g_limits_mu;
// Copied out whole by limits(), so each start or request works from one snapshot even if
// set_limits runs meanwhile.
Limits g_limits;

// Every server process not yet reaped, so that shutdown can kill them all
// while streams still hold them. A process leaves the set before it is
// reaped, so its group id is never signalled after it could be reused.
std::mutex g_live_mu;
std::condition_variable g_live_cv;
std::set<LlamaServer::Process*> g_live;
// Set by abandon_starts, cleared by allow_starts; spawn checks it before reserving a port and on
// every poll turn, and the poll wait wakes on it.
bool g_abandoned = false;

bool abandoned() {
  std::lock_guard lk(g_live_mu);
  return g_abandoned;
}

std::string abandoned_text() { return "the model server start was abandoned: the node is shutting down"; }

std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0); }

}  // namespace

// Owns one unreaped child: constructing it registers the pid in g_live and destroying it kills and
// reaps, so the unique_ptr in LlamaServer ties the process's life to the value.
struct LlamaServer::Process {
  pid_t pid = -1;
  bool reaped = false;

  explicit Process(pid_t p) : pid(p) {
    std::lock_guard lk(g_live_mu);
    g_live.insert(this);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { (void)finish(); }

  // Kills the group (the leader is still unreaped, so the group id is ours)
  // and reaps the leader. The raw wait status, or none when already reaped.
  std::optional<int> finish() {
    // A later call (such as the destructor after exited_text already reaped) does nothing, so the
    // pid is never waited on or signalled twice.
    if (reaped) return std::nullopt;
    {
      std::lock_guard lk(g_live_mu);
      // Erasing and killing under g_live_mu means abandon_starts cannot signal this pid once the
      // wait below may have reaped it.
      g_live.erase(this);
      ::killpg(pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    pid_t r = 0;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    // When waitpid fails for a reason other than EINTR the process is still marked reaped, and no
    // status is reported.
    if (r != pid) return std::nullopt;
    return status;
  }
};

Limits limits() {
  std::lock_guard lk(g_limits_mu);
  return g_limits;
}

void set_limits(const Limits& l) {
  std::lock_guard lk(g_limits_mu);
  g_limits = l;
}

void abandon_starts() {
  std::lock_guard lk(g_live_mu);
  g_abandoned = true;
  // Signals are sent while holding g_live_mu, so no entry can be reaped mid-loop; entries stay in
  // the set and their owners still reap them.
  for (auto* p : g_live) {
    ::killpg(p->pid, SIGKILL);
    ::kill(p->pid, SIGKILL);
  }
  // Wakes spawn's health-poll waits so starts in progress see the flag now rather than after
  // health_poll.
  g_live_cv.notify_all();
}

void allow_starts() {
  std::lock_guard lk(g_live_mu);
  g_abandoned = false;
}

std::size_t live_servers() {
  std::lock_guard lk(g_live_mu);
  return g_live.size();
}

std::vector<std::string> chat_args(const ServerOpts& opts) {
  // f16 passes flash_attn as given and adds no cache flags; any other type forces flash attention
  // on and sets both caches. Example: q8_0 with ctx 8192 gives --ctx-size 8192 --flash-attn on
  // --jinja --context-shift --cache-type-k q8_0 --cache-type-v q8_0.
  const bool f16 = opts.kv_cache_type == "f16";
  std::vector<std::string> args{"--ctx-size", std::to_string(opts.ctx_size), "--flash-attn",
                                f16 ? opts.flash_attn : std::string("on"), "--jinja", "--context-shift"};
  if (!f16) {
    for (const char* flag : {"--cache-type-k", "--cache-type-v"}) {
      args.emplace_back(flag);
      args.push_back(opts.kv_cache_type);
    }
  }
  return args;
}

std::vector<std::string> decision_args(bool cpu_only) {
  std::vector<std::string> args{"--ctx-size",   "4096", "--parallel",    "1",
                                "--batch-size", "4096", "--ubatch-size", "4096"};
  if (cpu_only) {
    // The two branches choose between no GPU device and offloading every layer.
    args.insert(args.end(), {"--device", "none"});
  } else {
    args.insert(args.end(), {"--n-gpu-layers", "all"});
  }
  return args;
}

Result<LlamaServer> LlamaServer::start(const fs::path& model, const ServerOpts& opts) {
  return spawn(model, opts, chat_args(opts));
}

Result<LlamaServer> LlamaServer::start_decision(const fs::path& model, bool cpu_only) {
  ServerOpts opts;
  // The server gets its context from decision_args; this only makes opts() report the same 4096.
  opts.ctx_size = 4096;
  return spawn(model, opts, decision_args(cpu_only));
}

namespace {

Result<std::uint16_t> reserve_port() {
  // Binding port 0 on loopback lets the kernel pick a free port; the socket closes on return,
  // leaving the port number for the server to bind.
  proc::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail("reserve loopback port: {}", proc::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("reserve loopback port: {}", proc::errno_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("read reserved port: {}", proc::errno_text(errno));
  return ntohs(addr.sin_port);
}

// 24 bytes of the system's random source as 48 lower-case hex digits. A
// failing source fails the start: a guessable key is never used.
Result<std::string> make_key() {
  unsigned char bytes[24];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so it is called until all 24
  // are filled.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("generate the model server key: {}", proc::errno_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // 24 bytes give 48 hex characters; the raw bytes are wiped once the text exists.
  std::string key = download::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  ::explicit_bzero(bytes, sizeof bytes);
  return key;
}

bool healthy(const std::string& url, const Limits& lim) {
  http::Request req;
  req.url = url;
  http::Limits hl;
  hl.connect = lim.health_request;
  hl.read = lim.health_request;
  hl.max_body = 1 << 20;
  auto answer = http::send(req, hl);
  // Only a 2xx answer counts; a connection failure or any other status means not yet healthy.
  return answer.ok() && answer.value().status >= 200 && answer.value().status < 300;
}

}  // namespace

Result<LlamaServer> LlamaServer::spawn(const fs::path& model, const ServerOpts& opts,
                                       const std::vector<std::string>& extra) {
  struct stat st {};
  // Only existence is checked here; the server itself reports a file it cannot load.
  if (::stat(model.c_str(), &st) != 0) return fail("model not found: {}", model.string());
  DV_TRY_ASSIGN(fs::path program, discovery::resolve_server_path());
  // Checked before a port and key are taken, so an abandoned node fails without spawning.
  if (abandoned()) return fail(abandoned_text());
  DV_TRY_ASSIGN(std::uint16_t port, reserve_port());
  DV_TRY_ASSIGN(std::string key, make_key());
  const std::string model_text = utf8::lossy(model.native());

  std::error_code ec;
  // When fs::absolute fails, ec is set and the path is used as resolved.
  const fs::path absolute_program = program.is_absolute() ? program : fs::absolute(program, ec);
  proc::Command cmd(ec ? program.string() : absolute_program.string());
  cmd.args = {"--model", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port)};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.args.insert(cmd.args.end(), {"-lv", "1"});
  // The key reaches the child through its environment, not its arguments.
  cmd.env = proc::env::for_child({{"LLAMA_API_KEY", key}}, proc::env::PathChoice::inherited);
  discovery::apply_backend_env(cmd);
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::null();
  // Standard output is discarded; standard error goes to the node's own standard error.
  cmd.err = proc::Stdio::inherit();
  // A group of its own: killing the server also ends whatever it started.
  cmd.group = proc::Group::new_group;

  std::error_code spawn_ec;
  auto spawned = proc::detail::spawn_raw(cmd, spawn_ec);
  if (!spawned) return fail("spawn {}: {}", program.string(), spawn_ec.message());
  // Registered straight after spawning, so abandon_starts can kill the child while it is still
  // becoming healthy.
  auto child = std::make_unique<Process>(spawned->pid);

  LlamaServer server;
  server.api_key_ = std::move(key);
  server.model_ = model_text;
  server.opts_ = opts;
  server.port_ = port;
  const std::string health = server.base_url() + "/health";
  const Limits lim = limits();
  const auto deadline = std::chrono::steady_clock::now() + lim.health_deadline;

  // None while the child runs or its state cannot be read; once it has exited it is reaped here
  // and its exit status goes into the text.
  auto exited_text = [&]() -> std::optional<std::string> {
    auto gone = proc::detail::exited_unreaped(child->pid);
    if (!gone.ok() || !gone.value()) return std::nullopt;
    auto raw = child->finish();
    const std::string how = raw ? proc::ExitStatus(*raw).to_string() : std::string("status unknown");
    return fmt::format("llama-server exited before becoming healthy ({})", how);
  };
  for (;;) {
    if (abandoned()) {
      // Resetting kills the group and reaps the child before the error returns.
      child.reset();
      return fail(abandoned_text());
    }
    // An exited child is caught before each health request, so a dead server does not wait out the
    // deadline.
    if (auto gone = exited_text()) return fail(std::move(*gone));
    if (healthy(health, lim)) {
      // Another process may answer on the port: the server itself must still run.
      if (auto gone = exited_text()) return fail(std::move(*gone));
      break;
    }
    // The deadline is checked after each probe, so at least one health request is always made.
    if (std::chrono::steady_clock::now() >= deadline) {
      child.reset();
      return fail("llama-server did not become healthy within {}", seconds_text(lim.health_deadline));
    }
    std::unique_lock lk(g_live_mu);
    // Returns early when abandon_starts sets the flag; the loop top then fails the start.
    g_live_cv.wait_for(lk, lim.health_poll, [] { return g_abandoned; });
  }
  // The child moves in only on success; every earlier return destroys it, killing and reaping the
  // process.
  server.child_ = std::move(child);
  return server;
}

LlamaServer::LlamaServer(LlamaServer&&) noexcept = default;
LlamaServer& LlamaServer::operator=(LlamaServer&&) noexcept = default;
// The process is killed and reaped before the key's bytes are overwritten.
LlamaServer::~LlamaServer() {
  child_.reset();
  ::explicit_bzero(api_key_.data(), api_key_.size());
}

// A moved-from value has no child and reports -1.
pid_t LlamaServer::pid() const { return child_ ? child_->pid : -1; }

std::string LlamaServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

json::Json chat_body(const std::vector<json::Json>& messages, const std::optional<json::Json>& tools,
                     std::uint32_t max_tokens, bool enable_thinking) {
  json::Json body = json::Json::object();
  body["messages"] = json::Json::array();
  for (const auto& m : messages) body["messages"].push_back(m);
  body["max_tokens"] = max_tokens;
  body["stream"] = true;
  body["stream_options"] = json::Json{{"include_usage", true}};
  body["chat_template_kwargs"] = json::Json{{"enable_thinking", enable_thinking}};
  // The reasoning format is only requested with thinking on.
  if (enable_thinking) body["reasoning_format"] = "deepseek";
  if (tools) body["tools"] = *tools;
  return body;
}

InferenceError map_status_error(long status, std::string_view body) {
  const std::string text = utf8::lossy(body);
  InferenceError e{fmt::format("llama-server returned {}: {}", status, text), std::nullopt};
  if (auto v = json::read(text); v && v->is_object()) {
    auto err = v->find("error");
    if (err != v->end() && err->is_object()) {
      auto type = err->find("type");
      if (type != err->end() && type->is_string() && type->get_ref<const std::string&>() == "exceed_context_size_error")
        e.code = "context_overflow";
    }
  }
  return e;
}

namespace {

http::Request post(const std::string& url, const std::string& key, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  // Authorization must stay first: callers wipe headers[0] after sending.
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  return req;
}

http::Limits request_limits() {
  const Limits lim = limits();
  http::Limits hl;
  hl.connect = lim.connect;
  hl.read = lim.read;
  return hl;
}

// Error answers are kept up to 1 MiB; longer ones are cut there.
constexpr std::size_t kMaxErrorBody = std::size_t{1} << 20;

}  // namespace

std::variant<ChatOutcome, InferenceError> LlamaServer::chat_stream(const std::vector<json::Json>& messages,
                                                                   const std::optional<json::Json>& tools,
                                                                   std::uint32_t max_tokens, bool enable_thinking,
                                                                   const PieceFn& on_content,
                                                                   const PieceFn& on_reasoning,
                                                                   const ReceivedFn& on_received) const {
  auto req = post(base_url() + "/v1/chat/completions", api_key_,
                  json::compact(chat_body(messages, tools, max_tokens, enable_thinking)));
  ChatStreamReader reader(on_content, on_reasoning);
  std::string error_body;
  auto streamed = http::stream(req, request_limits(), [&](long status, std::string_view piece) {
    // Error answers go to error_body instead of the reader; returning true keeps the transfer
    // going.
    if (status >= 400) {
      if (error_body.size() < kMaxErrorBody) error_body.append(piece.substr(0, kMaxErrorBody - error_body.size()));
      return true;
    }
    return reader.feed(piece);
  }, on_received);
  ::explicit_bzero(req.headers[0].second.data(), req.headers[0].second.size());
  // Status 0 means no HTTP answer arrived at all.
  if (streamed.status == 0)
    return InferenceError{fmt::format("llama-server request failed: {}", streamed.error.value_or("no answer")),
                          std::nullopt};
  // Order of checks: HTTP error status, then a reader error, then a transport error mid-stream,
  // then the reader's end.
  if (streamed.status >= 400) return map_status_error(streamed.status, error_body);
  if (reader.error()) return *reader.error();
  if (streamed.error) return InferenceError{fmt::format("read stream: {}", *streamed.error), std::nullopt};
  // Finishing the reader can still find an error in what the stream left.
  reader.finish();
  if (reader.error()) return *reader.error();
  ChatOutcome out;
  out.tool_calls = reader.tool_calls();
  out.usage_seen = reader.usage_seen();
  out.prompt_tokens = reader.prompt_tokens();
  out.completion_tokens = reader.completion_tokens();
  return out;
}

std::variant<json::Json, InferenceError> LlamaServer::systemone(const json::Json& body) const {
  auto req = post(base_url() + "/v1/systemone", api_key_, json::compact(body));
  auto answer = http::send(req, request_limits());
  ::explicit_bzero(req.headers[0].second.data(), req.headers[0].second.size());
  if (!answer.ok()) return InferenceError{fmt::format("llama-server request failed: {}", answer.error()), std::nullopt};
  const long status = answer.value().status;
  if (status >= 400) {
    InferenceError e{fmt::format("llama-server returned {}: {}", status, utf8::lossy(answer.value().body)),
                     std::nullopt};
    // 501 maps to "unsupported" and 400 to "invalid_request"; other error statuses carry no code.
    if (status == 501) e.code = "unsupported";
    if (status == 400) e.code = "invalid_request";
    return e;
  }
  // Only a status below 400 reaches parsing; a body that is not JSON becomes an InferenceError.
  auto parsed = json::parse(answer.value().body);
  if (!parsed.ok()) return InferenceError{fmt::format("decode decision JSON: {}", parsed.error()), std::nullopt};
  return std::move(parsed).value();
}

}  // namespace reda_vovu_zira::llama::server
