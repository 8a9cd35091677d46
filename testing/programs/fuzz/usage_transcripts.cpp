// The transcripts the agent tools (claude, codex, kimi) keep of a session,
// read for a turn's token usage; one input is the transcript of each. A
// usage read is an object of the five counts whose total is their sum; a
// transcript without a final line feed gives none; the same records written
// back one compact line each give the same usage; and a transcript found and read from the tool's own data
// directory gives what its text gives (none when it is not UTF-8), while a
// file larger than the read's bound is not read.
#include <string>

#include "acp/usage/files.hpp"
#include "acp/usage/files/formats.hpp"
#include "acp/usage/files/locate.hpp"
#include "check.hpp"
#include "json.hpp"
#include "utf8.hpp"

namespace fs = std::filesystem;
namespace json = reda_vovu_zira::json;
namespace usage = reda_vovu_zira::acp::usage::files;
using reda_vovu_zira::acp::profile::provider::Provider;

namespace {

// The turn: 2026-01-01T00:00:10Z (exclusive) to 2026-01-01T00:01:00Z, of
// session "s1" in /work/project.
constexpr std::uint64_t kStart = 1'767'225'610'000;
constexpr std::uint64_t kEnd = 1'767'225'660'000;
constexpr std::string_view kSession = "s1";
const fs::path kCwd = "/work/project";

std::optional<json::Json> usage_of(Provider p, std::string_view text) {
  return usage::formats::parse(p, text, kSession, kCwd, kStart, kEnd);
}

void check_usage(const json::Json& u) {
  FUZZ_CHECK(u.is_object() && u.size() == 5);
  std::uint64_t sum = 0;
  for (const char* key : {"inputTokens", "outputTokens", "cachedReadTokens", "cachedWriteTokens"}) {
    FUZZ_CHECK(u.contains(key) && u[key].is_number_unsigned());
    FUZZ_CHECK(!__builtin_add_overflow(sum, u[key].get<std::uint64_t>(), &sum));
  }
  FUZZ_CHECK(u.contains("totalTokens") && u["totalTokens"].is_number_unsigned() &&
             u["totalTokens"].get<std::uint64_t>() == sum);
}

// Each line's record as one compact line, a line that is not JSON as it is
// (blank or not); none without a final line feed.
std::optional<std::string> rewritten(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  std::string out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (auto v = json::read(line)) out += json::compact(*v);
    else out += line;
    out += '\n';
  }
  return out;
}

// The tools' data directories, each with its transcript of "s1" where the
// tool keeps it, found once (the search looks at names alone, and kimi's
// state.json); the files are rewritten for every input.
struct Layout {
  fs::path root = fuzz::scratch_dir() / "usage";
  fs::path claude = root / "claude";
  fs::path codex = root / "codex";
  fs::path kimi = root / "kimi";
  fs::path claude_file = claude / "projects" / "-work-project" / "s1.jsonl";
  fs::path codex_file = codex / "sessions" / "2026" / "01" / "01" / "rollout-2026-01-01T00-00-01-s1.jsonl";
  fs::path kimi_file = kimi / "sessions" / "h" / "s1" / "agents" / "main" / "wire.jsonl";

  Layout() {
    for (const fs::path* f : {&claude_file, &codex_file, &kimi_file}) {
      fs::create_directories(f->parent_path());
      fuzz::write_file(*f, "");
    }
    fuzz::write_file(kimi / "sessions" / "h" / "s1" / "state.json", R"({"id":"s1","cwd":"/work/project"})");
    for (const Provider p : {Provider::claude, Provider::codex, Provider::kimi}) {
      const auto found = usage::locate::transcript(usage::Files{data(p), p}, kSession, kCwd);
      FUZZ_CHECK(found && *found == fs::canonical(file(p)));
    }
  }
  const fs::path& file(Provider p) const {
    return p == Provider::claude ? claude_file : p == Provider::codex ? codex_file : kimi_file;
  }
  const fs::path& data(Provider p) const { return p == Provider::claude ? claude : p == Provider::codex ? codex : kimi; }
};

const Layout& layout() {
  static const Layout l;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto again = rewritten(text);
  const bool utf8 = reda_vovu_zira::utf8::valid(text);
  for (const Provider p : {Provider::claude, Provider::codex, Provider::kimi}) {
    const auto u = usage_of(p, text);
    if (u) {
      check_usage(*u);
      FUZZ_CHECK(again.has_value());
    }
    if (again) {
      const auto v = usage_of(p, *again);
      FUZZ_CHECK(v.has_value() == u.has_value() && (!u || *v == *u));
    }

    const fs::path& file = layout().file(p);
    fuzz::write_file(file, text);
    const auto read = usage::locate::read(file, text.size());
    FUZZ_CHECK(read.has_value() == utf8 && (!read || *read == text));
    if (!text.empty()) FUZZ_CHECK(!usage::locate::read(file, text.size() - 1));
    if (read) {
      const auto via_file = usage_of(p, *read);
      FUZZ_CHECK(via_file.has_value() == u.has_value() && (!u || *via_file == *u));
    }
  }
  return 0;
}
