// A stand-in for the local inference server program. It never loads a model.
//
// Everything it does is driven by the folder named in LLAMA_STANDIN_DIR:
//   script.json  (read at start and again for every request; all optional)
//     "devices":   {"stdout": [lines], "stderr": [lines], "hang": bool}   answer to --list-devices
//     "start":     {"exit": code}                  exit at once
//                  {"exit_on_gpu_layers": code}    exit at once when given --n-gpu-layers
//                  {"loading_ms": n}               /health answers 503 for n ms, then 200
//                  {"health": "never"}             /health answers 503 for ever
//                  {"exit_after_health": true}     exit right after the first healthy answer,
//                                                  answering no request that comes after it
//                  {"impostor": true}              a grandchild serves the port; the server exits 3
//     "chat":      {"status": n, "body": text}     an error answer
//                  {"lines": [text], "done": bool, "stall_ms": n, "first_delay_ms": n,
//                   "repeat": n, "piece": text}    a stream: the lines (or `repeat` content
//                                                  chunks of `piece`), then "data: [DONE]"
//                                                  unless done is false, after stall_ms;
//                                                  "{bad-byte}" in a line is sent as 0xFF
//     "systemone": {"status": n, "body": text, "delay_ms": n}   the answer, after delay_ms
//     "bearer":    text                            the key expected instead of $LLAMA_API_KEY
//   runs.jsonl             one line per start: args, env, cwd, pid, pgid, standard streams
//   chat-bodies.jsonl      one line per chat request body (as JSON)
//   systemone-bodies.jsonl one line per decision request body
// Requests to the two POST endpoints must carry "Authorization: Bearer
// $LLAMA_API_KEY"; otherwise they get 401.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Ordered, so recorded bodies keep the member order they arrived in.
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string g_dir;
std::mutex g_record_mu;
std::atomic<bool> g_healthy_once{false};
// Set before the healthy answer that ends the process: a request read after
// it (the client's next one may arrive before the exit) is never answered.
std::atomic<bool> g_exiting{false};
std::chrono::steady_clock::time_point g_started;

json script() {
  if (g_dir.empty()) return json::object();
  std::ifstream in(g_dir + "/script.json");
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str(), nullptr, false);
  return v.is_object() ? v : json::object();
}

json section(const char* name) {
  json s = script();
  auto it = s.find(name);
  return it != s.end() && it->is_object() ? *it : json::object();
}

void record(const std::string& file, const json& line) {
  if (g_dir.empty()) return;
  std::lock_guard lk(g_record_mu);
  std::ofstream out(g_dir + "/" + file, std::ios::app);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

std::string link_of(int fd) {
  char buf[PATH_MAX];
  const std::string p = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "closed";
  return std::string(buf, static_cast<std::size_t>(n));
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void answer(int fd, int status, const std::string& body, const char* type = "application/json") {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  write_all(fd, head + body);
}

struct HttpRequest {
  std::string method, path, authorization, body;
};

bool read_request(int fd, HttpRequest& req) {
  std::string data;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> req.method >> req.path;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-length") length = std::stoul(value);
    if (name == "authorization") req.authorization = value;
  }
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void health(int fd, const json& start) {
  const bool never = start.value("health", "") == "never";
  const auto loading = std::chrono::milliseconds(start.value("loading_ms", 0));
  if (never || std::chrono::steady_clock::now() - g_started < loading) {
    answer(fd, 503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
    return;
  }
  const bool exit_after = start.value("exit_after_health", false) && !g_healthy_once.exchange(true);
  if (exit_after) g_exiting = true;
  answer(fd, 200, R"({"status":"ok"})");
  if (exit_after) {
    ::shutdown(fd, SHUT_RDWR);
    std::_Exit(4);
  }
}

// One piece of a chunked body, as the real server streams.
bool chunk(int fd, const std::string& data) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  return write_all(fd, head + data + "\r\n");
}

// "{bad-byte}" in a scripted line stands for one byte that is not UTF-8.
std::string unescape(std::string line) {
  for (auto at = line.find("{bad-byte}"); at != std::string::npos; at = line.find("{bad-byte}"))
    line.replace(at, 10, "\xff");
  return line;
}

void chat(int fd, const HttpRequest& req) {
  const json c = section("chat");
  if (c.contains("status")) {
    answer(fd, c.value("status", 500), c.value("body", ""));
    return;
  }
  write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                "Connection: close\r\n\r\n");
  if (c.contains("first_delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(c.value("first_delay_ms", 0)));
  if (c.contains("repeat")) {
    const long n = c.value("repeat", 0L);
    const std::string line =
        "data: " + json{{"choices", json::array({json{{"delta", json{{"content", c.value("piece", "x")}}}}})}}.dump() +
        "\n\n";
    for (long i = 0; i < n; ++i)
      if (!chunk(fd, line)) return;
  }
  if (auto lines = c.find("lines"); lines != c.end() && lines->is_array()) {
    for (const auto& l : *lines)
      if (!chunk(fd, unescape(l.get<std::string>()) + "\n")) return;
  } else if (!c.contains("repeat")) {
    // Default: a short answer with usage.
    chunk(fd, "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n");
    chunk(fd, "data: {\"choices\":[{\"delta\":{\"content\":\" there\"}}]}\n\n");
    chunk(fd, "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\n");
  }
  if (c.contains("stall_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(c.value("stall_ms", 0)));
  if (c.value("done", true)) chunk(fd, "data: [DONE]\n\n");
  write_all(fd, "0\r\n\r\n");
  (void)req;
}

void serve(int fd) {
  HttpRequest req;
  if (!read_request(fd, req) || g_exiting) {
    ::close(fd);
    return;
  }
  const char* env_key = std::getenv("LLAMA_API_KEY");
  const json all = script();
  const std::string key = all.contains("bearer") ? all.value("bearer", "") : std::string(env_key ? env_key : "");
  const bool authorized = !key.empty() && req.authorization == "Bearer " + key;
  if (req.method == "GET" && req.path == "/health") {
    health(fd, section("start"));
  } else if (req.method == "POST" && (req.path == "/v1/chat/completions" || req.path == "/v1/systemone")) {
    const bool is_chat = req.path == "/v1/chat/completions";
    auto body = json::parse(req.body, nullptr, false);
    record(is_chat ? "chat-bodies.jsonl" : "systemone-bodies.jsonl", body.is_discarded() ? json(req.body) : body);
    if (!authorized) {
      answer(fd, 401, R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})");
    } else if (is_chat) {
      chat(fd, req);
    } else {
      const json s = section("systemone");
      if (s.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(s.value("delay_ms", 0)));
      answer(fd, s.value("status", 200), s.value("body", std::string(R"({"answer":"yes"})")));
    }
  } else {
    answer(fd, 404, R"({"error":"not found"})");
  }
  ::shutdown(fd, SHUT_WR);
  char drain[256];
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
  ::close(fd);
}

int listen_on(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    std::perror("llama-standin: bind");
    std::_Exit(2);
  }
  return s;
}

[[noreturn]] void accept_loop(int s) {
  for (;;) {
    const int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}

bool has_arg(const std::vector<std::string>& args, const std::string& a) {
  for (const auto& x : args)
    if (x == a) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  g_started = std::chrono::steady_clock::now();
  if (const char* d = std::getenv("LLAMA_STANDIN_DIR")) g_dir = d;
  std::vector<std::string> args(argv + 1, argv + argc);

  json env = json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  char cwd[PATH_MAX] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  record("runs.jsonl", json{{"args", args},
                            {"env", env},
                            {"cwd", cwd},
                            {"pid", ::getpid()},
                            {"pgid", ::getpgrp()},
                            {"stdin", link_of(0)},
                            {"stdout", link_of(1)},
                            {"stderr", link_of(2)}});

  if (has_arg(args, "--list-devices")) {
    const json d = section("devices");
    if (d.value("hang", false))
      for (;;) std::this_thread::sleep_for(1h);
    for (const auto& l : d.value("stdout", json::array())) std::printf("%s\n", l.get<std::string>().c_str());
    std::fflush(stdout);
    for (const auto& l : d.value("stderr", json::array())) std::fprintf(stderr, "%s\n", l.get<std::string>().c_str());
    return 0;
  }

  const json start = section("start");
  if (start.contains("exit")) return start.value("exit", 1);
  if (start.contains("exit_on_gpu_layers") && has_arg(args, "--n-gpu-layers"))
    return start.value("exit_on_gpu_layers", 1);

  int port = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--port") port = std::stoi(args[i + 1]);
  if (port == 0) {
    std::fprintf(stderr, "llama-standin: no --port\n");
    return 2;
  }

  if (start.value("impostor", false)) {
    // Another process answers on the port while the server itself ends.
    int ready[2];
    if (::pipe(ready) != 0) return 2;
    const pid_t other = ::fork();
    if (other == 0) {
      ::setsid();
      const int s = listen_on(port);
      record("impostor.jsonl", json{{"pid", ::getpid()}});
      (void)!::write(ready[1], "x", 1);
      const pid_t server = ::getppid();
      for (;;) {
        // Answer only once the server process has ended, so every health
        // answer comes from another process than the server.
        while (::getppid() == server) std::this_thread::sleep_for(5ms);
        const int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        HttpRequest req;
        if (read_request(fd, req)) answer(fd, 200, R"({"status":"ok"})");
        ::close(fd);
      }
    }
    char x;
    (void)!::read(ready[0], &x, 1);
    return 3;
  }

  accept_loop(listen_on(port));
}
