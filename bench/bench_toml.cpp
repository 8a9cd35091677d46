// The lossless TOML document side by side with toml++ on the same text: parse
// plus render of a 100 KB and a 1 MB config.toml against toml++'s parse, and
// one edit of a 100 KB file (target: under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include <toml++/toml.h>

#include "toml/document.hpp"

namespace {

namespace ours = reda_vovu_zira::toml;

// A config.toml of about `bytes` bytes, shaped like a real one: root settings,
// then many commented [[mcp_servers]], [[acp_agents]] and [[secrets]] tables
// with inline tables, arrays and grant sub-tables.
std::string config_of_size(std::size_t bytes) {
  std::string out =
      "# deza-vezi config\n"
      "api_url = \"https://example.invalid/api\"\n"
      "device_name = \"bench-host\"\n"
      "inference_enabled = true\n"
      "ctx_size = 16384   # context\n"
      "model = \"qwen3.5-9b-q4\"\n\n";
  for (int i = 0; out.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    out += "# server " + n + "\n[[mcp_servers]]\nid = \"server-" + n + "\"\nname = \"Server number " + n +
           "\"\ncommand = \"npx\"\nargs = [\"-y\", \"@modelcontextprotocol/server-filesystem@1.2." + n +
           "\", \"/tmp/dir-" + n + "\"]\nenv = { DEBUG = \"1\", \"HOME DIR\" = \"/home/u\", LEVEL = \"" + n +
           "\" }\nenabled = " + (i % 2 ? "true" : "false") + "\ntags = ['a', 'b']\n\n";
    out += "[[acp_agents]]\nid = \"agent-" + n + "\"\nname = \"Agent " + n +
           "\"\ncommand = \"npx\"\nargs = [\n  \"-y\",  # fetch\n  \"@scope/adapter@0.4." + n +
           "\",\n]\npermission = \"ask\"\nparallelism = 2\n"
           "timeouts = { write_timeout_secs = 30, idle_timeout_secs = 900, hard_timeout_secs = 14400, "
           "cancel_grace_secs = 10 }\nenabled = true\n\n";
    out += "[[secrets]]\nalias = \"alias-" + n + "\"\nprovider = \"one_password\"\nlocator = \"op://Vault/Item " + n +
           "\"\nfields = [\"username\", \"password\"]\n\n[[secrets.usages]]\nkind = \"http\"\norigin = "
           "\"https://api.example.invalid\"\nmethods = [\"GET\", \"POST\"]\npaths = [\"/v1/items/" + n +
           "\"]\nallow_private = false\nauth = { mode = \"basic\", username = \"username\", password = \"password\" }\n\n";
  }
  return out;
}

const std::string& text_100k() {
  static const std::string t = config_of_size(100 * 1024);
  return t;
}
const std::string& text_1m() {
  static const std::string t = config_of_size(1024 * 1024);
  return t;
}

void parse_render_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = ours::Document::parse(text);
    if (!doc) state.SkipWithError("parse failed");
    std::string rendered = doc->render();
    benchmark::DoNotOptimize(rendered.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_tomlplusplus(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    try {
      toml::table t = toml::parse(text);
      benchmark::DoNotOptimize(&t);
    } catch (const toml::parse_error&) {
      state.SkipWithError("toml++ parse failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseRender_100KB_Ours(benchmark::State& s) { parse_render_ours(s, text_100k()); }
void BM_Parse_100KB_TomlPlusPlus(benchmark::State& s) { parse_tomlplusplus(s, text_100k()); }
void BM_ParseRender_1MB_Ours(benchmark::State& s) { parse_render_ours(s, text_1m()); }
void BM_Parse_1MB_TomlPlusPlus(benchmark::State& s) { parse_tomlplusplus(s, text_1m()); }

// One configuration edit of a 100 KB file: switch an entry in the middle off
// and add a key to it (the document is parsed once, outside the timing).
void BM_Edit_100KB_Ours(benchmark::State& state) {
  auto parsed = ours::Document::parse(text_100k());
  if (!parsed) {
    state.SkipWithError("parse failed");
    return;
  }
  std::size_t middle = parsed->table_count({}, "mcp_servers") / 2;
  for (auto _ : state) {
    state.PauseTiming();
    ours::Document doc = *parsed;
    state.ResumeTiming();
    auto at = doc.find_table({}, "mcp_servers", "id", "server-" + std::to_string(middle));
    auto st = doc.set(ours::entry("mcp_servers", *at), "enabled", false);
    if (!st.ok()) state.SkipWithError("edit failed");
    benchmark::DoNotOptimize(doc.text().data());
  }
}

// The same edit including the parse of the file it is made on.
void BM_ParseEdit_100KB_Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = ours::Document::parse(text_100k());
    auto at = doc->find_table({}, "mcp_servers", "id", "server-3");
    auto st = doc->set(ours::entry("mcp_servers", *at), "enabled", false);
    if (!st.ok()) state.SkipWithError("edit failed");
    benchmark::DoNotOptimize(doc->text().data());
  }
}

}  // namespace

BENCHMARK(BM_ParseRender_100KB_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_100KB_TomlPlusPlus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseRender_1MB_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_1MB_TomlPlusPlus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Edit_100KB_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseEdit_100KB_Ours)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
