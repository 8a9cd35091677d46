// The confirmation rules of a configuration option change.
#include "acp/agent/config.hpp"

namespace reda_vovu_zira::acp::agent::config {

namespace {

constexpr std::string_view kKimi = "Kimi Code CLI ";
constexpr std::string_view kClaude = "@agentclientprotocol/claude-agent-acp ";
constexpr std::string_view kWideContext = "[1m]";

// Pointer to v's member named key, or null when v is not an object or has no such key; it points
// into v, so it is valid only while v lives.
const json::Json* member(const json::Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// True only for a present string equal to text; a number, boolean or null never matches, even one
// spelled the same.
bool is_string_equal(const json::Json* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace

bool confirms_select(const json::Json& option, std::string_view category, std::string_view value) {
  if (!is_string_equal(member(option, "currentValue"), value)) return false;
  if (!is_string_equal(member(option, "category"), category)) return false;
  if (!is_string_equal(member(option, "type"), "select")) return false;
  const auto* choices = member(option, "options");
  if (choices == nullptr || !choices->is_array()) return false;
  for (const auto& choice : *choices) {
    if (is_string_equal(member(choice, "value"), value)) return true;
  }
  return false;
}

Result<json::Json> confirmed_value(const std::optional<std::string>& adapter, std::string_view config_id,
                                   const json::Json& requested, const json::Json& answer) {
  // Every path that cannot confirm ends in this one error, which names the config id.
  auto unconfirmed = [&] { return fail("acp_session_config_unconfirmed: agent did not confirm {}", config_id); };
  const auto* options = member(answer, "configOptions");
  // A missing, non-array or empty configOptions list confirms nothing, whatever else the agent's
  // answer says.
  if (options == nullptr || !options->is_array() || options->empty()) return unconfirmed();
  const json::Json* element = nullptr;
  for (const auto& candidate : *options) {
    if (is_string_equal(member(candidate, "id"), config_id)) {
      element = &candidate;
      break;
    }
  }
  if (element == nullptr) return unconfirmed();
  const auto* current = member(*element, "currentValue");
  if (current == nullptr) return unconfirmed();
  const auto* wanted = member(requested, "value");
  // Plain JSON equality, so a string "1" and a number 1 differ; without a requested "value",
  // wanted is null and neither adapter rule below can match.
  if (wanted != nullptr && *wanted == *current) return *current;

  // The answer is then the agent's current value, "high", rather than the requested "on".
  if (adapter && adapter->size() >= kKimi.size() && adapter->starts_with(kKimi) && config_id == "thinking" &&
      is_string_equal(wanted, "on") && confirms_select(*element, "thought_level", "high")) {
    return *current;
  }
  if (wanted != nullptr && wanted->is_string()) {
    const auto& text = wanted->get_ref<const std::string&>();
    if (text.size() >= kWideContext.size() && text.ends_with(kWideContext) && adapter &&
        adapter->size() >= kClaude.size() && adapter->starts_with(kClaude) && config_id == "model") {
      const auto base = std::string_view(text).substr(0, text.size() - kWideContext.size());
      // For example a requested "claude-a[1m]" gives base "claude-a", confirmed when the model
      // select's current value is "claude-a" and it lists "claude-a"; the answer is then
      // "claude-a", without the suffix.
      if (base.size() >= 7 && base.starts_with("claude-") && confirms_select(*element, "model", base)) return *current;
    }
  }
  return unconfirmed();
}

}  // namespace reda_vovu_zira::acp::agent::config
