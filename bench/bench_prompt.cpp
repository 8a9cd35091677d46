// A 4 MiB prompt (a line of text and one image) through the turn starter's
// checks: from_wire, check_size, content_hash and checkpoint, beside the bare
// operations on the same text in the same run (the strict JSON read, one
// compact dump, one SHA-256). Both sides start from the frame's text.
//
// Counters per iteration: "ours_ms", "bare_ms" and "ratio" (ours / bare).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <string>
#include <variant>

#include "acp/prompt.hpp"
#include "json.hpp"

namespace {

namespace pr = reda_vovu_zira::acp::prompt;
namespace json = reda_vovu_zira::json;
using Clock = std::chrono::steady_clock;

// The prompt's text as a frame would carry it, just under the 4 MiB limit.
std::string prompt_text() {
  std::string data(pr::kMaxPromptBytes - 200, 'A');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
  json::Json blocks = json::Json::array();
  blocks.push_back({{"type", "text"}, {"text", "Please describe what this screenshot shows."}});
  blocks.push_back({{"type", "image"}, {"mimeType", "image/png"}, {"data", data}});
  return json::compact(blocks);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

void BM_PromptChecks(benchmark::State& state) {
  const std::string text = prompt_text();
  const json::ParseOptions strict{true};
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto v = json::parse(text, strict);
      auto r = pr::Prompt::from_wire(std::move(v).value());
      auto& p = std::get<pr::Prompt>(r);
      auto size = p.check_size();
      auto hash = p.content_hash();
      auto checkpoint = p.checkpoint();
      benchmark::DoNotOptimize(size);
      benchmark::DoNotOptimize(hash);
      benchmark::DoNotOptimize(checkpoint);
    }
    auto t1 = Clock::now();
    {
      auto v = json::parse(text, strict);
      std::string dumped = json::compact(*v);
      std::string hash = sha256_hex(dumped);
      benchmark::DoNotOptimize(hash);
    }
    auto t2 = Clock::now();
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    bare += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["bare_ms"] = bare / n;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PromptChecks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
