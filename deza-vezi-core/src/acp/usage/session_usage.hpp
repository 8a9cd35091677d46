// The usage account of one opening of an ACP session (SessionUsage) and the
// last usage report the agent sent for it (UsageReport): created at every
// session/new or session/load, updated by usage_update notifications, stored
// on the turns the session runs and projected into every result object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::usage {

using json::Json;

// Bounds of an account, measured over compact JSON text.
inline constexpr std::size_t kMaxUpdateBytes = 15360;
inline constexpr std::size_t kMaxSessionUsageBytes = 16384;

// One usage_update as received, stamped when it was taken.
struct UsageReport {
  std::string report_id;
  std::uint64_t observed_at_ms = 0;
  std::string source;
  std::string scope;
  std::optional<std::string> source_result_id;
  Json update;

  // {"report_id","observed_at_ms","source","scope","source_result_id"?,"update"}
  Json to_json() const;
  // Reads the object or positional form; kinds only, bounds are `valid`'s.
  static Result<UsageReport> from_json(const Json& v);

  friend bool operator==(const UsageReport& a, const UsageReport& b);
};

struct SessionUsage {
  std::string session_id;
  std::string session_epoch;
  std::optional<std::string> model;
  std::optional<std::string> adapter_info;
  std::optional<UsageReport> usage_report;

  // The account of a session the agent has just opened or loaded: a fresh
  // epoch, the adapter text when it is 1 to 1024 bytes, no model, no report.
  static Result<SessionUsage> create(std::string_view session_id, std::optional<std::string_view> adapter);

  // Every bound of the account, the whole compact text within 16384 bytes.
  bool valid() const;

  // Takes one usage_update as the new report. The previous report is gone
  // whatever happens; a refused update leaves the account without one.
  Status observe(const Json& update, std::optional<std::string_view> result_id);

  // Writes "usage_protocol", "session_id", "session_epoch" and the present
  // optional members into `target` (an object); existing keys keep their place.
  void project(Json& target) const;

  // {"session_id","session_epoch","model"?,"adapter_info"?,"usage_report"?}
  Json to_json() const;
  // Reads the object or positional form; unknown keys (a whole result object's
  // other members) are skipped.
  static Result<SessionUsage> from_json(const Json& v);
  // Reads a JSON text; a key given twice fails with "duplicate field `{}`".
  static Result<SessionUsage> parse(std::string_view text);

  friend bool operator==(const SessionUsage& a, const SessionUsage& b);
};

// The accepted usage_update object: "sessionUpdate" "usage_update", integer
// "used" and "size", and an optional "cost" with a number "amount" and a
// "currency" of 1 to 32 bytes.
bool valid_update(const Json& update);

}  // namespace reda_vovu_zira::acp::usage
