#include "secrets/resolution.hpp"
#include "secrets/text_rules.hpp"

#include <algorithm>
#include <vector>

namespace reda_vovu_zira::secrets::resolution {

namespace {

constexpr std::size_t kMaxAlias = 128;

bool alias_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool has_marker(std::string_view s) { return s.find(kPrefix) != std::string_view::npos; }

}  // namespace

// One rule for field names, the catalog's: controls are found by code point,
// so an over-long encoding of a control character counts as one.
bool valid_field(std::string_view field) { return text::valid_field(field); }

Result<Reference> parse_reference(std::string_view text) {
  if (!text.starts_with(kPrefix)) return fail(std::string(kMalformed));
  std::string_view rest = text.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(std::string(kMalformed));
  std::string_view alias = rest.substr(0, slash);
  if (alias.empty() || alias.size() > kMaxAlias) return fail(std::string(kMalformed));
  for (char c : alias)
    if (!alias_byte(c)) return fail(std::string(kMalformed));
  std::string_view field = rest.substr(slash + 1);
  if (!valid_field(field)) return fail(std::string(kMalformed));
  return Reference{alias, field};
}

Status reject_references(const json::Json& value) {
  // An explicit stack, so a deeply nested argument cannot exhaust the thread's
  // stack. An entry with a name is an object member: its name is checked
  // before its value is walked.
  struct Item {
    const std::string* name;
    const json::Json* value;
  };
  std::vector<Item> stack{{nullptr, &value}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.name && has_marker(*item.name)) return fail(std::string(kInName));
    const json::Json& v = *item.value;
    if (v.is_string()) {
      if (has_marker(v.get_ref<const std::string&>())) return fail(std::string(kInValue));
    } else if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({nullptr, &*it});
    } else if (v.is_object()) {
      std::size_t first = stack.size();
      for (auto it = v.begin(); it != v.end(); ++it) stack.push_back({&it.key(), &it.value()});
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
  }
  return {};
}

}  // namespace reda_vovu_zira::secrets::resolution
