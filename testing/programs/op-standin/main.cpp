// A stand-in for the 1Password command-line tool `op`, for tests.
//
// OP_STANDIN_DIR names the fixture folder. Every run appends one JSON line to
// calls.jsonl there: {"args": [...], "pid": N, "stdin_null": bool,
// "stderr_null": bool, "token": bool} ("token": DEZA_VEZI_TOKEN was set).
// It then answers from responses.json, an object whose keys are argument
// lists joined with single spaces and whose values say what to do:
//   "stdout": text written as is        "stdout_hex": bytes written as is
//   "repeat": {"text": t, "count": n}  t written n times
//   "stderr": text for the error stream "exit": status (default 0)
//   "hang": true      after the output, keep running (standard output open)
//   "close_hang": true after the output, close standard output, keep running
//   "flood": true     write standard output without end
//   "sleep_ms": n     wait n milliseconds before any output
// An argument list without an entry writes "no fixture" on stderr, exits 1.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool is_null_device(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::_Exit(3);
    off += static_cast<std::size_t>(n);
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("OP_STANDIN_DIR");
  if (!dir) {
    write_all(2, "OP_STANDIN_DIR is not set\n");
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  nlohmann::json call = {{"args", args},
                         {"pid", ::getpid()},
                         {"stdin_null", is_null_device(0)},
                         {"stderr_null", is_null_device(2)},
                         {"token", std::getenv("DEZA_VEZI_TOKEN") != nullptr}};
  {
    std::ofstream log(std::string(dir) + "/calls.jsonl", std::ios::app);
    log << call.dump() << "\n";
  }
  std::string key;
  for (std::size_t i = 0; i < args.size(); ++i) key += (i ? " " : "") + args[i];

  nlohmann::json responses = nlohmann::json::object();
  std::ifstream in(std::string(dir) + "/responses.json");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    responses = nlohmann::json::parse(ss.str());
  }
  auto it = responses.find(key);
  if (it == responses.end()) {
    write_all(2, "no fixture\n");
    return 1;
  }
  const auto& r = *it;
  if (r.contains("sleep_ms")) ::usleep(static_cast<useconds_t>(r["sleep_ms"].get<unsigned>()) * 1000u);
  if (r.contains("stdout")) write_all(1, r["stdout"].get<std::string>());
  if (r.contains("stdout_hex")) write_all(1, from_hex(r["stdout_hex"].get<std::string>()));
  if (r.contains("repeat")) {
    std::string t = r["repeat"]["text"].get<std::string>();
    auto n = r["repeat"]["count"].get<std::size_t>();
    std::string chunk;
    for (std::size_t i = 0; i < n; ++i) chunk += t;
    write_all(1, chunk);
  }
  if (r.contains("stderr")) write_all(2, r["stderr"].get<std::string>());
  if (r.value("flood", false)) {
    std::string block(65536, 'x');
    for (;;) write_all(1, block);
  }
  if (r.value("hang", false)) hang();
  if (r.value("close_hang", false)) {
    ::close(1);
    hang();
  }
  return r.value("exit", 0);
}
