/*
 * Records a turn's tool calls and bounds them. observe applies each update to a copy and keeps it
 * only when valid() passes; otherwise it just sets truncated, so a checkpoint built this way stays
 * within the limits. valid measures the compact text through the writer. to_json and from_json
 * carry the three members, and equality walks both ordered maps side by side.
 */
#include "acp/record/tools.hpp"

#include <array>

#include "acp/record/reader.hpp"
#include "acp/record/writer.hpp"

namespace reda_vovu_zira::acp::record::tools {
namespace {

// The order gives the m[i] indices in from_json, and all three members are read without a null
// check.
constexpr std::array<reader::Field, 3> kFields{{{"observed"}, {"truncated"}, {"calls"}}};

}  // namespace

// With result "r1" and toolCallId "c7", the key is "r1/c7". The id must be a non-empty string of
// at most kMaxToolCallIdBytes. A non-object update has no id, so it returns before any find runs
// on it.
void Checkpoint::observe(std::string_view result_id, const json::Json& update) {
  const json::Json* id = nullptr;
  if (update.is_object()) {
    auto it = update.find("toolCallId");
    if (it != update.end()) id = &*it;
  }
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kMaxToolCallIdBytes) {
    truncated = true;
    return;
  }
  // Working on a copy leaves this checkpoint unchanged when the update would break the bounds, at
  // the cost of copying every call on each update.
  Checkpoint candidate = *this;
  std::string key(result_id);
  key += '/';
  key += id->get_ref<const std::string&>();
  // On first sight the call object starts with toolCallId. Later updates overwrite only the listed
  // fields they carry, so fields missing from an update keep their earlier values.
  auto [call, inserted] = candidate.calls.try_emplace(std::move(key), json::Json::object());
  if (inserted) call->second["toolCallId"] = *id;
  for (const char* name : {"kind", "title", "status", "content", "rawInput", "rawOutput"}) {
    auto it = update.find(name);
    if (it != update.end()) call->second[name] = *it;
  }
  if (candidate.valid())
    *this = std::move(candidate);
  else
    truncated = true;
}

// The cheap count, key and depth checks run first. Only then is the whole checkpoint serialized to
// measure its byte size.
bool Checkpoint::valid() const {
  if (calls.size() > kMaxCalls) return false;
  for (const auto& [key, call] : calls)
    if (key.empty() || key.size() > kMaxCallKeyBytes || !call.is_object() || !json::within_depth(call, kMaxCallDepth))
      return false;
  return writer::compact(to_json()).size() <= kMaxCheckpointBytes;
}

json::Json Checkpoint::to_json() const {
  json::Json out = json::Json::object();
  out["observed"] = observed;
  out["truncated"] = truncated;
  json::Json c = json::Json::object();
  for (const auto& [key, call] : calls) c[key] = call;
  out["calls"] = std::move(c);
  return out;
}

Result<Checkpoint> Checkpoint::from_json(const json::Json& v) {
  DV_TRY_ASSIGN(auto m, reader::Members::of(v, kFields, "struct Checkpoint"));
  Checkpoint c;
  DV_TRY_ASSIGN(c.observed, reader::boolean(*m[0]));
  DV_TRY_ASSIGN(c.truncated, reader::boolean(*m[1]));
  const json::Json& calls = *m[2];
  if (!calls.is_object()) return reader::invalid_type(calls, "a map");
  // Calls are copied as given, and valid() is not applied here.
  for (auto it = calls.begin(); it != calls.end(); ++it) c.calls.emplace(it.key(), it.value());
  return c;
}

bool operator==(const Checkpoint& a, const Checkpoint& b) {
  // Both maps are ordered, so once the sizes match, stepping the iterators together compares key
  // against key.
  if (a.observed != b.observed || a.truncated != b.truncated || a.calls.size() != b.calls.size()) return false;
  auto ib = b.calls.begin();
  for (auto ia = a.calls.begin(); ia != a.calls.end(); ++ia, ++ib)
    if (ia->first != ib->first || !reader::identical(ia->second, ib->second)) return false;
  return true;
}

}  // namespace reda_vovu_zira::acp::record::tools
