/*
 * Converts the live status record between its Live struct and the JSON text of status.json, and
 * reads it from disk. Reading goes read, then parse, then from_json. read opens the file, checks
 * its type and caps its size; parse refuses duplicate keys. from_json walks the object through
 * Fields, whose typed reads leave a member at its default when an optional key is absent. to_json
 * writes every key back, with null for none, so both directions share one key set. is_live and
 * read_live then judge whether a parsed record still stands for a running node.
 */
#include "status/live.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "config/paths.hpp"
#include "host/fs.hpp"
#include "status/readers.hpp"

namespace deza_vezi::status {
namespace {

namespace json = reda_vovu_zira::json;
using json::Json;
using reda_vovu_zira::Error;
using reda_vovu_zira::fail;
using reda_vovu_zira::Status;

template <typename T>
Json opt(const std::optional<T>& v) {
  // An empty optional becomes JSON null, which opt_u64 and opt_text read back as none.
  return v ? Json(*v) : Json(nullptr);
}

// Builds the error for one key, e.g. bad("pid", "present") gives: "pid" must be present.
Error bad(std::string_view key, std::string_view want) { return fail("\"{}\" must be {}", key, want); }

// One object being read: typed reads of its members.
class Fields {
 public:
  // Keeps only a reference, so the Json must outlive this Fields; keys never asked for are never
  // looked at, which is why unknown keys pass.
  explicit Fields(const Json& obj) : obj_(obj) {}

  const Json* find(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }

  // A missing key fails only when required, otherwise out keeps its prior value; a present key of
  // the wrong type fails either way.
  Status u64(std::string_view key, std::uint64_t& out, bool required) const {
    const Json* v = find(key);
    if (v == nullptr) return required ? bad(key, "present") : Status{};
    auto n = json::as_u64(*v);
    if (!n) return bad(key, "an unsigned integer");
    out = *n;
    return {};
  }
  Status u32(std::string_view key, std::uint32_t& out, bool required) const {
    std::uint64_t wide = 0;
    const Json* v = find(key);
    if (v == nullptr) return required ? bad(key, "present") : Status{};
    auto n = json::as_u64(*v);
    // Values above 4294967295 are refused, so 4294967296 is an error instead of wrapping to 0.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return bad(key, "an unsigned 32-bit integer");
    wide = *n;
    out = static_cast<std::uint32_t>(wide);
    return {};
  }
  Status boolean(std::string_view key, bool& out, bool required) const {
    const Json* v = find(key);
    if (v == nullptr) return required ? bad(key, "present") : Status{};
    auto b = json::as_bool(*v);
    if (!b) return bad(key, "a boolean");
    out = *b;
    return {};
  }
  Status text(std::string_view key, std::string& out, bool required) const {
    const Json* v = find(key);
    if (v == nullptr) return required ? bad(key, "present") : Status{};
    auto s = json::as_str(*v);
    if (!s) return bad(key, "a string");
    out = std::string(*s);
    return {};
  }
  // Absent or null: none.
  Status opt_u64(std::string_view key, std::optional<std::uint64_t>& out) const {
    const Json* v = find(key);
    // Both cases leave out untouched, so it is none only because a fresh Live starts that way.
    if (v == nullptr || v->is_null()) return {};
    auto n = json::as_u64(*v);
    if (!n) return bad(key, "an unsigned integer or null");
    out = *n;
    return {};
  }
  Status opt_text(std::string_view key, std::optional<std::string>& out) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return {};
    auto s = json::as_str(*v);
    if (!s) return bad(key, "a string or null");
    out = std::string(*s);
    return {};
  }

 private:
  const Json& obj_;
};

// Requires "id" and "running"; one bad element makes the whole record unreadable.
Result<AcpAgentLive> agent_from(const Json& v) {
  if (!v.is_object()) return fail("\"acp_agents\" elements must be objects");
  Fields f(v);
  AcpAgentLive a;
  DV_TRY(f.text("id", a.id, true));
  DV_TRY(f.opt_u64("generation", a.generation));
  DV_TRY(f.boolean("running", a.running, true));
  DV_TRY(f.opt_text("error", a.error));
  DV_TRY(f.opt_text("agent_info", a.agent_info));
  return a;
}

// Keys are checked in the order below and the first bad one ends the read. Counters and state
// strings default to 0 and empty, which report.cpp's non_empty turns into none.
Result<Live> from_json(const Json& v) {
  if (!v.is_object()) return fail("the status record must be a JSON object");
  Fields f(v);
  Live l;
  DV_TRY(f.u32("pid", l.pid, true));
  DV_TRY(f.boolean("running", l.running, true));
  DV_TRY(f.u64("started_at", l.started_at, true));
  DV_TRY(f.u64("updated_at", l.updated_at, true));
  DV_TRY(f.text("ws", l.ws, true));
  DV_TRY(f.opt_text("last_tool", l.last_tool));
  DV_TRY(f.opt_u64("last_tool_at", l.last_tool_at));
  DV_TRY(f.opt_u64("last_inference_at", l.last_inference_at));
  DV_TRY(f.u32("inference_in_flight", l.inference_in_flight, false));
  DV_TRY(f.text("model_state", l.model_state, false));
  DV_TRY(f.text("decision_model_state", l.decision_model_state, false));
  DV_TRY(f.u32("transcribe_in_flight", l.transcribe_in_flight, false));
  DV_TRY(f.opt_u64("last_transcribe_at", l.last_transcribe_at));
  DV_TRY(f.text("transcribe_model_state", l.transcribe_model_state, false));
  DV_TRY(f.u32("acp_in_flight", l.acp_in_flight, false));
  DV_TRY(f.opt_u64("last_acp_at", l.last_acp_at));
  // Absent or null keeps acp_agents none; any array, even empty, becomes a list, so none and []
  // stay distinct across to_json and back.
  if (const Json* agents = f.find("acp_agents"); agents != nullptr && !agents->is_null()) {
    if (!agents->is_array()) return bad("acp_agents", "an array or null");
    std::vector<AcpAgentLive> list;
    list.reserve(agents->size());
    for (const auto& e : *agents) {
      DV_TRY_ASSIGN(auto a, agent_from(e));
      list.push_back(std::move(a));
    }
    l.acp_agents = std::move(list);
  }
  DV_TRY(f.text("token_stamp", l.token_stamp, false));
  return l;
}

}  // namespace

Json to_json(const Live& l) {
  Json agents = nullptr;
  // acp_agents is null only when the list is none; an empty list is written as [].
  if (l.acp_agents) {
    agents = Json::array();
    for (const auto& a : *l.acp_agents) {
      agents.push_back(Json{{"id", a.id},
                            {"generation", opt(a.generation)},
                            {"running", a.running},
                            {"error", opt(a.error)},
                            {"agent_info", opt(a.agent_info)}});
    }
  }
  return Json{{"pid", l.pid},
              {"running", l.running},
              {"started_at", l.started_at},
              {"updated_at", l.updated_at},
              {"ws", l.ws},
              {"last_tool", opt(l.last_tool)},
              {"last_tool_at", opt(l.last_tool_at)},
              {"last_inference_at", opt(l.last_inference_at)},
              {"inference_in_flight", l.inference_in_flight},
              {"model_state", l.model_state},
              {"decision_model_state", l.decision_model_state},
              {"transcribe_in_flight", l.transcribe_in_flight},
              {"last_transcribe_at", opt(l.last_transcribe_at)},
              {"transcribe_model_state", l.transcribe_model_state},
              {"acp_in_flight", l.acp_in_flight},
              {"last_acp_at", opt(l.last_acp_at)},
              {"acp_agents", std::move(agents)},
              {"token_stamp", l.token_stamp}};
}

std::string to_text(const Live& live) { return json::pretty(to_json(live)); }

Result<Live> parse(std::string_view text) {
  // Duplicate keys are refused here, since from_json only looks keys up.
  DV_TRY_ASSIGN(Json v, json::parse(text, {.refuse_duplicate_keys = true}));
  return from_json(v);
}

Result<Live> read(const std::filesystem::path& path) {
  using reda_vovu_zira::host::error_text;
  // O_NONBLOCK keeps a FIFO at the path from blocking the open; the type checks below then refuse
  // it.
  reda_vovu_zira::host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail("read {}: {}", path.string(), error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("read {}: {}", path.string(), error_text(errno));
  // A directory gets the system's EISDIR text, any other non-regular file a plain message.
  if (S_ISDIR(st.st_mode)) return fail("read {}: {}", path.string(), error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("read {}: not a regular file", path.string());
  std::string text;
  // Reads at most MAX_STATUS_BYTES; a nonzero return is reported with the path.
  if (int err = reda_vovu_zira::host::read_all(fd.get(), text, MAX_STATUS_BYTES))
    return fail("read {}: {}", path.string(), error_text(err));
  auto live = parse(text);
  if (!live.ok()) return fail("parse {}: {}", path.string(), live.error());
  return live;
}

// Running wins over any error text; an absent error gives "error", and only an error equal to
// kStartingRow gives "starting".
std::string_view agent_state(bool running, const std::optional<std::string>& error) {
  if (running) return "ready";
  return error == kStartingRow ? "starting" : "error";
}

bool is_live(const Live& live, std::uint64_t now_ms) {
  if (!live.running) return false;
  // A time at or ahead of now is fresh. Example with now 100000: updated 50000 is 50000 old, under
  // 60000, live; updated 40000 is exactly 60000 old, not live.
  if (live.updated_at >= now_ms) return true;
  return now_ms - live.updated_at < LIVE_WINDOW_MS;
}

Result<std::filesystem::path> status_path() {
  DV_TRY_ASSIGN(auto dir, config::config_dir_path());
  return dir / "status.json";
}

std::optional<Live> read_live() {
  auto path = status_path();
  if (!path.ok()) return std::nullopt;
  auto live = read(*path);
  // Any failure, from path, read, parse or staleness, becomes none and its error is dropped.
  if (!live.ok() || !is_live(*live, json::now_ms())) return std::nullopt;
  return std::move(live).value();
}

}  // namespace deza_vezi::status
