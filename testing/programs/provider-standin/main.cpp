// A stand-in for the provider tools (`claude`, `codex`, `kimi`), chosen by
// the name it runs under. Its home is the tool's home variable
// (CLAUDE_CONFIG_DIR, CODEX_HOME, KIMI_CODE_HOME); it fails with status 97 when that is unset, so a run proves
// the variable was given.
//
// HOME/standin.json, the scenario (every member optional):
//   "email", "org", "plan"      the account shown once logged in
//   "status_text"               printed instead of the status object
//   "status_hex"                the same given as hexadecimal bytes
//   "status_exit"               exit code of `auth status` (default 0)
//   "delay_ms"                  a pause before anything is answered
//   "hang": true                never answers; leaves a grandchild in its group
//   "ignore_term": true         ignores SIGTERM
//   "flood_bytes": N            writes N bytes of blanks before the status
//   "usage"                     the payload answered to the usage request
//   "usage_subtype"             the usage answer's subtype (default "success")
//   "usage_noise": true         writes lines that are not JSON before answering
//   "usage_hang": true          keeps running after its input ends
// codex `app-server --listen stdio://` (JSON-RPC lines on its streams):
//   "account"                   the result of "account/read" (default: from
//                               the credentials, a chatgpt account)
//   "rates"                     the result of "account/rateLimits/read"
//   "rates_delay_ms"            a pause before that answer
//   "flood_bytes": N            N bytes of other text before its first answer
//   It asks the node "item/tool/requestUserInput" once after "initialized"
//   and logs the answer: {"pid","asked":answer}. Every received message is
//   logged as {"pid","got":message}.
// kimi `web --no-open --host 127.0.0.1 --port 0`: binds an ephemeral
// loopback port, prints "Serving at http://127.0.0.1:PORT/#token=TOKEN" and
// serves GET /api/v1/oauth/userinfo and /api/v1/auth behind "Bearer TOKEN":
//   "userinfo", "auth"          the "data" of those answers (defaults: from
//                               the credentials, or an error of status 401)
//   "ready_split": true         the ready line in two writes, its line feed last
//   "ready_prefix"              text printed before the ready line
//   "ready_prefix_hex"          the same given as hexadecimal bytes
//   "ready_lines"               lines printed instead of the ready line, with
//                               PORT and TOKEN replaced
//   "answer": "redirect"|"float_code"|"big"  how the userinfo answer misbehaves
//   Each request is logged as {"pid","path","authorized"}.
// HOME/standin.log gets one JSON line per run: {"pid","pgid","args","env","start_ms"}
// and a line {"pid","stop_ms"} when it ends normally. `auth login` writes
// HOME/.credentials.json; `auth logout` removes it.
//
// The ACP adapters: run as `claude-agent-acp`, `codex-acp` or `kimi acp`, it
// becomes the ACP test agent (testing/acp-agents/sdk-agent.mjs, run by
// `node` from PATH, under the same process id) acting as that tool: each
// turn goes into the tool's transcript under its home, in the tool's layout,
// and the claude adapter sends usage updates with its rate-limit window.
// Like the real adapters, these fall back to the tool's directory in HOME
// (".claude", ".codex", ".kimi-code") when the home variable is unset; an
// empty one is refused (status 97). Scenario members for them:
//   "acp"                       {"ACP_TEST_...": "value"}: settings of the test
//                               agent (see sdk-agent.mjs and provider-tool.mjs)
//   "hang", "ignore_term", "delay_ms" as above, before the agent starts
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

std::string standin_source_dir();

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

fs::path g_home;

void log_line(const json& j) {
  std::ofstream f(g_home / "standin.log", std::ios::app);
  f << j.dump() << "\n";
}

void stopped() { log_line({{"pid", ::getpid()}, {"stop_ms", now_ms()}}); }

json scenario() {
  std::ifstream f(g_home / "standin.json");
  if (!f) return json::object();
  try {
    return json::parse(f);
  } catch (...) {
    return json::object();
  }
}

// The bytes of a hexadecimal text (for output that is not UTF-8).
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

void hang_with_grandchild() {
  pid_t c = ::fork();
  if (c == 0) {
    for (;;) ::pause();
  }
  log_line({{"pid", ::getpid()}, {"grandchild", c}});
  for (;;) ::pause();
}

void write_all(const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::write(1, s.data() + at, s.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

int claude_status(const json& sc) {
  if (sc.value("flood_bytes", 0) > 0) write_all(std::string(sc.value("flood_bytes", std::size_t{0}), ' '));
  if (sc.contains("status_text")) {
    write_all(sc["status_text"].get<std::string>());
  } else if (sc.contains("status_hex")) {
    write_all(unhex(sc["status_hex"].get<std::string>()));
  } else if (fs::exists(g_home / ".credentials.json")) {
    json out = {{"loggedIn", true},
                {"authMethod", "claude.ai"},
                {"apiProvider", "firstParty"},
                {"email", sc.value("email", "someone@example.com")},
                {"orgName", sc.value("org", "")},
                {"subscriptionType", sc.value("plan", "max")}};
    write_all(out.dump() + "\n");
  } else {
    write_all(json{{"loggedIn", false}, {"authMethod", "none"}, {"apiProvider", "firstParty"}}.dump() + "\n");
  }
  return sc.value("status_exit", 0);
}

int claude_stream(const json& sc) {
  std::string line;
  while (std::getline(std::cin, line)) {
    json req;
    try {
      req = json::parse(line);
    } catch (...) {
      continue;
    }
    const std::string id = req.value("request_id", "");
    if (sc.value("usage_noise", false)) write_all("not json at all\n{\"type\":\"system\"}\n");
    json resp;
    if (id == "zolt-usage") {
      resp = {{"request_id", id}, {"subtype", sc.value("usage_subtype", "success")}};
      if (sc.contains("usage")) resp["response"] = sc["usage"];
    } else {
      resp = {{"request_id", id}, {"subtype", "success"}, {"response", {{"commands", json::array()}}}};
    }
    write_all(json{{"type", "control_response"}, {"response", resp}}.dump() + "\n");
  }
  if (sc.value("usage_hang", false))
    for (;;) ::pause();
  return 0;
}

int codex_app_server(const json& sc) {
  std::string line;
  bool flooded = false;
  bool awaiting = false;  // our own request is not answered yet
  while (std::getline(std::cin, line)) {
    json msg;
    try {
      msg = json::parse(line);
    } catch (...) {
      continue;
    }
    log_line({{"pid", ::getpid()}, {"got", msg}});
    if (!msg.contains("method")) {
      if (msg.value("id", json()) == "standin-1") {
        log_line({{"pid", ::getpid()}, {"asked", msg}});
        awaiting = false;
      }
      continue;
    }
    // The client answers our request as it reads it; take that answer before
    // answering the account read, so that it is logged before the probe, done
    // with its last question, stops us.
    while (awaiting && msg.value("method", "") == "account/read") {
      std::string reply;
      if (!std::getline(std::cin, reply)) return 0;
      json r;
      try {
        r = json::parse(reply);
      } catch (...) {
        continue;
      }
      log_line({{"pid", ::getpid()}, {"got", r}});
      if (r.value("id", json()) == "standin-1" && !r.contains("method")) {
        log_line({{"pid", ::getpid()}, {"asked", r}});
        awaiting = false;
      }
    }
    if (!flooded && sc.value("flood_bytes", 0) > 0) {
      write_all(std::string(sc.value("flood_bytes", std::size_t{0}), 'x') + "\n");
      flooded = true;
    }
    const std::string method = msg["method"];
    if (method == "initialized") {
      write_all(json{{"jsonrpc", "2.0"}, {"id", "standin-1"}, {"method", "item/tool/requestUserInput"}, {"params", json::object()}}
                    .dump() + "\n");
      awaiting = true;
      continue;
    }
    if (!msg.contains("id")) continue;
    json result;
    if (method == "initialize") {
      result = {{"userAgent", "codex-standin/0.0.1"}};
    } else if (method == "account/read") {
      if (sc.contains("account")) result = sc["account"];
      else if (fs::exists(g_home / "auth.json"))
        result = {{"requiresOpenaiAuth", true},
                  {"account", {{"type", "chatgpt"}, {"email", sc.value("email", "someone@example.com")}, {"planType", sc.value("plan", "plus")}}}};
      else result = {{"requiresOpenaiAuth", true}, {"account", nullptr}};
    } else if (method == "account/rateLimits/read") {
      if (sc.value("rates_delay_ms", 0) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sc.value("rates_delay_ms", 0)));
      result = sc.value("rates", json::object());
    } else {
      write_all(json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}.dump() + "\n");
      continue;
    }
    write_all(json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump() + "\n");
  }
  return 0;
}

void send_http(int fd, const std::string& status, const std::string& headers, const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\n" + headers + "\r\n" + body;
  std::size_t at = 0;
  while (at < out.size()) {
    ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

int kimi_web(const json& sc) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 8) != 0) return 3;
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string token = "tok-" + std::to_string(::getpid()) + "_Standin";
  if (sc.contains("ready_prefix")) write_all(sc["ready_prefix"].get<std::string>());
  if (sc.contains("ready_prefix_hex")) write_all(unhex(sc["ready_prefix_hex"].get<std::string>()));
  if (sc.contains("ready_lines")) {
    for (const auto& l : sc["ready_lines"])
      write_all(replace_all(replace_all(l.get<std::string>(), "PORT", port), "TOKEN", token) + "\n");
  }
  const std::string ready = "Serving at http://127.0.0.1:" + port + "/#token=" + token;
  if (sc.value("ready_split", false)) {
    write_all(ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_all("\n");
  } else if (!sc.contains("ready_lines")) {
    write_all(ready + "\n");
  }
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t sp1 = req.find(' ');
    const std::size_t sp2 = req.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    const bool authorized = req.find("\r\nAuthorization: Bearer " + token + "\r\n") != std::string::npos;
    log_line({{"pid", ::getpid()}, {"path", path}, {"authorized", authorized}});
    const bool logged_in = fs::exists(g_home / "credentials.json");
    if (!authorized) {
      send_http(fd, "401 Unauthorized", "", R"({"code":401,"msg":"unauthorized"})");
    } else if (path == "/api/v1/oauth/userinfo") {
      json data = sc.contains("userinfo") ? sc["userinfo"]
                  : logged_in ? json{{"kind", "ok"}, {"userInfo", {{"userId", "u-1"}, {"email", sc.value("email", "k@example.com")}, {"userLevelName", sc.value("plan", "Andante")}}}}
                              : json{{"kind", "error"}, {"status", 401}};
      const std::string answer = sc.value("answer", "");
      if (answer == "redirect") {
        send_http(fd, "302 Found", "Location: /api/v1/elsewhere\r\n", json{{"code", 0}, {"data", data}}.dump());
      } else if (answer == "float_code") {
        send_http(fd, "200 OK", "", "{\"code\":0.0,\"data\":" + data.dump() + "}");
      } else if (answer == "big") {
        data["padding"] = std::string(70 * 1024, 'p');
        send_http(fd, "200 OK", "", json{{"code", 0}, {"data", data}}.dump());
      } else {
        send_http(fd, "200 OK", "", json{{"code", 0}, {"data", data}}.dump());
      }
    } else if (path == "/api/v1/auth") {
      json data = sc.contains("auth") ? sc["auth"] : json{{"managed_provider", nullptr}};
      send_http(fd, "200 OK", "", json{{"code", 0}, {"data", data}}.dump());
    } else if (path == "/api/v1/elsewhere") {
      send_http(fd, "200 OK", "", json{{"code", 0}, {"data", {{"kind", "ok"}, {"userInfo", {{"userId", "redirected"}}}}}}.dump());
    } else {
      send_http(fd, "404 Not Found", "", "{}");
    }
    ::close(fd);
  }
}

const char* home_variable(const std::string& name) {
  if (name == "kimi") return "KIMI_CODE_HOME";
  if (name == "codex" || name == "codex-acp") return "CODEX_HOME";
  return "CLAUDE_CONFIG_DIR";
}

// The tool an adapter name stands for, or nothing.
std::string adapter_of(const std::string& name, const std::vector<std::string>& args) {
  if (name == "claude-agent-acp") return "claude";
  if (name == "codex-acp") return "codex";
  if (name == "kimi" && !args.empty() && args[0] == "acp") return "kimi";
  return "";
}

// The adapter's home when its variable is unset: the tool's directory in HOME.
std::string default_home(const std::string& tool) {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return "";
  return (fs::path(h) / (tool == "claude" ? ".claude" : tool == "codex" ? ".codex" : ".kimi-code")).string();
}

// Becomes the ACP test agent acting as `tool`; returns only when that fails.
int run_adapter(const std::string& tool, const json& sc) {
  if (sc.contains("acp") && sc["acp"].is_object())
    for (const auto& [k, v] : sc["acp"].items()) ::setenv(k.c_str(), v.is_string() ? v.get<std::string>().c_str() : v.dump().c_str(), 1);
  ::setenv("ACP_TEST_PROVIDER", tool.c_str(), 1);
  ::setenv("ACP_TEST_HOME", g_home.c_str(), 1);
  ::setenv("ACP_TEST_STANDIN_LOG", (g_home / "standin.log").c_str(), 1);
  const std::string script = (fs::path(standin_source_dir()) / "testing" / "acp-agents" / "sdk-agent.mjs").string();
  std::string node = "node";
  char* const argv[] = {node.data(), const_cast<char*>(script.c_str()), nullptr};
  std::fflush(stdout);
  ::execvp("node", argv);
  log_line({{"pid", ::getpid()}, {"exec_error", errno}});
  std::fprintf(stderr, "%s adapter stand-in: cannot run node\n", tool.c_str());
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string adapter = adapter_of(name, args);
  const char* home = std::getenv(home_variable(name));
  std::string fallback;
  if (home == nullptr && !adapter.empty()) {
    fallback = default_home(adapter);
    if (!fallback.empty()) home = fallback.c_str();
  }
  if (home == nullptr || *home == '\0') {
    std::fprintf(stderr, "%s stand-in: home variable unset\n", name.c_str());
    return 97;
  }
  g_home = home;
  if (!adapter.empty()) {
    std::error_code ec;
    fs::create_directories(g_home, ec);
  }
  json env = json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  log_line({{"pid", ::getpid()}, {"pgid", ::getpgrp()}, {"args", args}, {"env", env}, {"start_ms", now_ms()}});
  const json sc = scenario();
  if (sc.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
  if (sc.value("delay_ms", 0) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sc.value("delay_ms", 0)));
  if (sc.value("hang", false)) hang_with_grandchild();

  int rc = 2;
  if (!adapter.empty()) return run_adapter(adapter, sc);
  if (name == "kimi") {
    if (!args.empty() && args[0] == "login") {
      std::ofstream(g_home / "credentials.json") << R"({"access_token":"standin"})";
      std::puts("Logged in.");
      rc = 0;
    } else if (args.size() == 6 && args[0] == "web" && args[1] == "--no-open" && args[3] == "127.0.0.1" && args[5] == "0") {
      rc = kimi_web(sc);
    } else {
      std::fprintf(stderr, "kimi stand-in: unknown arguments\n");
    }
  } else if (name == "codex") {
    if (!args.empty() && args.back() == "login") {
      std::ofstream(g_home / "auth.json") << R"({"tokens":{"access_token":"standin"}})";
      std::puts("Successfully logged in");
      rc = 0;
    } else if (args.size() == 3 && args[0] == "app-server" && args[1] == "--listen" && args[2] == "stdio://") {
      rc = codex_app_server(sc);
    } else {
      std::fprintf(stderr, "codex stand-in: unknown arguments\n");
    }
  } else if (args.size() >= 2 && args[0] == "auth" && args[1] == "login") {
    std::ofstream(g_home / ".credentials.json") << R"({"claudeAiOauth":{"accessToken":"standin"}})";
    std::puts("Logged in.");
    rc = 0;
  } else if (args.size() >= 2 && args[0] == "auth" && args[1] == "logout") {
    fs::remove(g_home / ".credentials.json");
    rc = 0;
  } else if (args.size() >= 3 && args[0] == "auth" && args[1] == "status" && args[2] == "--json") {
    rc = claude_status(sc);
  } else if (!args.empty() && args[0] == "-p") {
    rc = claude_stream(sc);
  } else {
    std::fprintf(stderr, "%s stand-in: unknown arguments\n", name.c_str());
  }
  std::fflush(stdout);
  stopped();
  return rc;
}
