// 10,000 streamed pieces through the terminal chat's turn (the answer on
// standard output redirected to a file, reasoning and timing on standard
// error sent to /dev/null), side by side in one run with a bare client that
// reads the same stand-in stream through the same server connection without
// writing anything. Counters: pieces per second and the time from the
// request to the first piece (for the chat: the first byte in the file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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

void BM_BareStream(benchmark::State& state) {
  Fixture& f = fixture();
  auto server = dv::llama::runtime::ensure_loaded(f.session.model_path, f.session.opts);
  if (!f.ok || !server.ok()) {
    state.SkipWithError("the stand-in server did not start");
    return;
  }
  const std::vector<Json> history{Json{{"role", "user"}, {"content", "go"}}};
  double first_ms = 0;
  long pieces = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    const auto sent = Clock::now();
    long seen = 0;
    auto out = server.value()->chat_stream(
        history, std::nullopt, deza_vezi::chat::kMaxTokens, false,
        [&](std::string) {
          if (seen++ == 0) first_ms += std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        },
        [](std::string) {});
    if (!std::holds_alternative<dv::llama::server::ChatOutcome>(out) || seen != kPieces) {
      state.SkipWithError("the stream failed");
      return;
    }
    pieces += seen;
  }
  state.SetItemsProcessed(pieces);
  state.counters["first_piece_ms"] = first_ms / n;
}

void BM_ChatToFile(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("the stand-in server did not start");
    return;
  }
  const fs::path answer = f.scratch.dir / "answer.txt";
  double first_ms = 0;
  long pieces = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    std::vector<Json> history;
    std::optional<Clock::time_point> first;
    reda_vovu_zira::Status turned;
    Clock::time_point sent;
    {
      Redirect out(1, answer);
      Redirect err(2, "/dev/null");
      // The first byte in the file, seen by a watcher that spins only until then.
      std::atomic<bool> stop{false};
      std::thread watcher([&] {
        struct stat st {};
        while (!stop.load(std::memory_order_relaxed)) {
          if (::stat(answer.c_str(), &st) == 0 && st.st_size > 0) {
            first = Clock::now();
            return;
          }
        }
      });
      sent = Clock::now();
      turned = f.session.turn(history, "go");
      stop = true;
      watcher.join();
    }
    std::error_code ec;
    const auto size = fs::file_size(answer, ec);
    if (!turned.ok() || !first || size != kPieces * 6 + 1) {
      state.SkipWithError("the turn failed");
      return;
    }
    first_ms += std::chrono::duration<double, std::milli>(*first - sent).count();
    pieces += kPieces;
  }
  state.SetItemsProcessed(pieces);
  state.counters["first_piece_ms"] = first_ms / n;
}

BENCHMARK(BM_BareStream)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatToFile)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
