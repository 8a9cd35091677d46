// 10,000 streamed pieces through the terminal chat's turn (the answer on
// standard output redirected to a file, the timing line on standard error
// sent to /dev/null), side by side in one run with a bare client that reads
// the same stand-in stream from the same server and writes nothing; the two
// alternate, so both meet the same load. Counters: pieces per second of
// each, their ratio, and the time from the request to the first piece (for
// the chat: the first byte in the file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "chat/chat.hpp"
#include "llama/runtime.hpp"
#include "llama_standin.hpp"
#include "proc/env.hpp"
#include "scratch.hpp"

namespace {

namespace dv = reda_vovu_zira;
namespace fs = std::filesystem;
using dv::json::Json;
using Clock = std::chrono::steady_clock;

constexpr long kPieces = 10'000;
constexpr std::string_view kDigest = "7e57d16e57000000000000000000000000000000000000000000000000000004";

struct Fixture {
  bench_support::Scratch scratch;
  std::vector<dv::model::ModelSpec> rows;
  deza_vezi::chat::Session session;
  bool ok = false;

  Fixture() {
    dv::proc::env::set("DEZA_VEZI_LLAMA_SERVER", bench_llama::standin_program().string());
    dv::proc::env::set("LLAMA_STANDIN_DIR", scratch.dir.string());
    bench_llama::write_text(scratch.dir / "script.json",
                            Json{{"chat", {{"repeat", kPieces}, {"piece", "token "}}}}.dump());
    const fs::path file = bench_llama::install_chat_model(rows, kDigest, scratch.dir, "qwen3.5-4b-q4");
    session = deza_vezi::chat::Session{"qwen3.5-4b-q4", file.string(), {}, false};
    ok = dv::llama::runtime::warm(session.model_path, session.opts).ok();
  }
  ~Fixture() { dv::llama::runtime::unload(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Points descriptor `target` at `file` until destroyed.
class Redirect {
 public:
  Redirect(int target, const fs::path& file) : target_(target), saved_(::dup(target)) {
    std::fflush(nullptr);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, target);
    ::close(fd);
  }
  ~Redirect() {
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int target_;
  int saved_;
};

// One bare read of the stream: (seconds in all, milliseconds to the first piece), or none.
std::optional<std::pair<double, double>> bare_once(dv::llama::Warm::Ref& server) {
  const std::vector<Json> history{Json{{"role", "user"}, {"content", "go"}}};
  long seen = 0;
  double first_ms = 0;
  const auto sent = Clock::now();
  auto out = server->chat_stream(
      history, std::nullopt, deza_vezi::chat::kMaxTokens, false,
      [&](std::string) {
        if (seen++ == 0) first_ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      },
      [](std::string) {});
  const double total = std::chrono::duration<double>(Clock::now() - sent).count();
  if (!std::holds_alternative<dv::llama::server::ChatOutcome>(out) || seen != kPieces) {
    std::fprintf(stderr, "bare stream: %s, %ld pieces\n",
                 std::holds_alternative<dv::llama::server::ChatOutcome>(out)
                     ? "ok"
                     : std::get<dv::llama::runtime::InferenceError>(out).message.c_str(),
                 seen);
    return std::nullopt;
  }
  return std::pair{total, first_ms};
}

// One chat turn with its answer in `answer`: the same two figures, the first
// piece being the first byte in the file, seen by a watcher that sleeps in
// inotify until the file is first written (a spinning watcher would take a
// core from the two being measured).
std::optional<std::pair<double, double>> chat_once(const deza_vezi::chat::Session& session, const fs::path& answer) {
  std::vector<Json> history;
  std::optional<Clock::time_point> first;
  reda_vovu_zira::Status turned;
  Clock::time_point sent;
  double total = 0;
  {
    Redirect out(1, answer);
    Redirect err(2, "/dev/null");
    const int events = ::inotify_init1(IN_CLOEXEC);
    if (events < 0 || ::inotify_add_watch(events, answer.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
      if (events >= 0) ::close(events);
      return std::nullopt;
    }
    std::thread watcher([&] {
      alignas(inotify_event) char buf[4096];
      for (;;) {
        const ssize_t n = ::read(events, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      struct stat st {};
      if (::stat(answer.c_str(), &st) == 0 && st.st_size > 0) first = Clock::now();
    });
    sent = Clock::now();
    turned = session.turn(history, "go");
    total = std::chrono::duration<double>(Clock::now() - sent).count();
    // The file is written by now, or an empty answer's write wakes the watcher.
    { std::ofstream touch(answer, std::ios::app); }
    watcher.join();
    ::close(events);
  }
  std::error_code ec;
  const auto size = fs::file_size(answer, ec);
  if (!turned.ok() || !first || size != kPieces * 6 + 1) {
    std::fprintf(stderr, "chat turn: %s, first byte %s, %ju bytes\n", turned.ok() ? "ok" : turned.error().c_str(),
                 first ? "seen" : "not seen", static_cast<std::uintmax_t>(size));
    return std::nullopt;
  }
  return std::pair{total, std::chrono::duration<double, std::milli>(*first - sent).count()};
}

// The two side by side, alternating, so both meet the same load.
void BM_ChatBesideBareStream(benchmark::State& state) {
  Fixture& f = fixture();
  auto server = dv::llama::runtime::ensure_loaded(f.session.model_path, f.session.opts);
  if (!f.ok || !server.ok()) {
    state.SkipWithError("the stand-in server did not start");
    return;
  }
  const fs::path answer = f.scratch.dir / "answer.txt";
  double bare_s = 0, bare_first = 0, chat_s = 0, chat_first = 0;
  int n = 0;
  for (auto _ : state) {
    auto bare = bare_once(server.value());
    auto chat = chat_once(f.session, answer);
    if (!bare || !chat) {
      state.SkipWithError("a stream failed");
      return;
    }
    bare_s += bare->first;
    bare_first += bare->second;
    chat_s += chat->first;
    chat_first += chat->second;
    ++n;
  }
  state.counters["bare_pieces_per_s"] = kPieces * n / bare_s;
  state.counters["chat_pieces_per_s"] = kPieces * n / chat_s;
  state.counters["rate_ratio"] = bare_s / chat_s;
  state.counters["bare_first_ms"] = bare_first / n;
  state.counters["chat_first_ms"] = chat_first / n;
  state.counters["first_gap_ms"] = (chat_first - bare_first) / n;
}

BENCHMARK(BM_ChatBesideBareStream)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
