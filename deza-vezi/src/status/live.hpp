// The live status record of a running node (`status.json` in the profile
// directory): its fields, its exact JSON form, and how other invocations of
// the program read it back and judge whether a node is alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace deza_vezi::status {

using reda_vovu_zira::Result;

// A record counts as live while it says running and is younger than this.
inline constexpr std::uint64_t LIVE_WINDOW_MS = 60'000;

// The live state of one configured ACP agent.
struct AcpAgentLive {
  std::string id;
  std::optional<std::uint64_t> generation;
  bool running = false;
  std::optional<std::string> error;
  std::optional<std::string> agent_info;

  bool operator==(const AcpAgentLive&) const = default;
};

// The text of a row whose launch is in progress: nothing runs under the id
// yet, and the row's "error" says so.
inline constexpr std::string_view kStartingRow = "starting";

// The state a listing shows for an enabled agent the node reports: "ready"
// while it runs, "starting" while its launch is in progress, else "error".
std::string_view agent_state(bool running, const std::optional<std::string>& error);

struct Live {
  std::uint32_t pid = 0;
  bool running = false;
  std::uint64_t started_at = 0;
  std::uint64_t updated_at = 0;
  std::string ws;
  std::optional<std::string> last_tool;
  std::optional<std::uint64_t> last_tool_at;
  std::optional<std::uint64_t> last_inference_at;
  std::uint32_t inference_in_flight = 0;
  std::string model_state;
  std::string decision_model_state;
  std::uint32_t transcribe_in_flight = 0;
  std::optional<std::uint64_t> last_transcribe_at;
  std::string transcribe_model_state;
  std::uint32_t acp_in_flight = 0;
  std::optional<std::uint64_t> last_acp_at;
  std::optional<std::vector<AcpAgentLive>> acp_agents;
  std::string token_stamp;

  bool operator==(const Live&) const = default;
};

// The record as a JSON object with every key, in the file's order ("none" is null).
reda_vovu_zira::json::Json to_json(const Live& live);
// The file's text: two-space pretty JSON, no newline at the end.
std::string to_text(const Live& live);

// Reads a record from its text. Required: "pid", "running", "started_at",
// "updated_at", "ws"; the rest take their defaults when absent; unknown keys
// are ignored; a repeated key or a value of the wrong type makes it unreadable.
Result<Live> parse(std::string_view text);
// Reads the file at `path` ("read {}: {}" / "parse {}: {}").
Result<Live> read(const std::filesystem::path& path);

// True when the record says running and was updated less than
// LIVE_WINDOW_MS before `now_ms` (a time ahead of the reader's clock is fresh).
bool is_live(const Live& live, std::uint64_t now_ms);

// `status.json` in the profile directory (resolved, not created).
Result<std::filesystem::path> status_path();
// The record at `status_path()` when it reads and is live now; none otherwise.
std::optional<Live> read_live();

}  // namespace deza_vezi::status
