/*
 * Turns `op` JSON output into account, vault, item and field lists. Every key a reader does not
 * name is dropped during parsing, so values such as field contents never enter the parsed tree.
 * Each reader parses through parse_named, checks the top-level shape, checks every element with
 * member and str, and fails as a whole on the first bad element with a fixed message. fields also
 * caps the count, checks identifier characters and joins section and field ids, refusing
 * duplicates.
 */
#include "secrets/op_metadata.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "json.hpp"
#include "json_nul.hpp"
#include "secrets/text_rules.hpp"
#include "secrets/url.hpp"

namespace reda_vovu_zira::secrets::op_metadata {

namespace {

using json::Json;

// Parses one JSON value keeping only object keys in `named` (every other key
// and its value is skipped while parsing). None when the text is not one JSON
// value, nests deeper than json::kMaxDepth, or a kept key repeats within an object.
std::optional<Json> parse_named(std::string_view text, std::initializer_list<std::string_view> named) {
  // One key set per open object, so a repeat is caught within an object but the same key in
  // sibling objects is allowed.
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  Json::parser_callback_t keep = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        return true;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        return true;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // In nlohmann::json a false return on a key event discards that key and its value; the key
        // names apply at every depth.
        if (std::find(named.begin(), named.end(), key) == named.end()) return false;
        // Only kept keys are recorded, so a repeated skipped key is no error.
        if (!seen.empty() && !seen.back().insert(key).second) repeated = true;
        return true;
      }
      default:
        return true;
    }
  };
  if (json::deeper_than(text) || json::nul_byte(text)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  Json v = Json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
  // The callback cannot stop the parse, so a repeat is only acted on here, after parsing.
  if (v.is_discarded() || repeated) return std::nullopt;
  return v;
}

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A required string member; none when absent or of another type.
std::optional<std::string> str(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool field_identifier(std::string_view id) {
  if (id.find_first_not_of(' ') == std::string_view::npos) return false;  // empty or only spaces
  if (!text::valid_field(id)) return false;
  // Only ASCII letters, digits, space, '-', '.' and '_' are allowed. Because '/' is excluded, a
  // joined "section/field" id splits only one way.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
  });
}

// Takes the first entry whose primary is true, else the first entry. items has already checked
// that each entry has a string href and a boolean primary, so get<bool> and at("href") cannot
// throw here.
std::optional<std::string> item_origin(const Json& urls) {
  if (urls.empty()) return std::nullopt;
  const Json* chosen = &urls.front();
  for (const auto& u : urls) {
    const Json* primary = member(u, "primary");
    if (primary && primary->get<bool>()) {
      chosen = &u;
      break;
    }
  }
  auto parsed = url::parse(chosen->at("href").get_ref<const std::string&>());
  // An unparsable or non-http(s) address gives no url rather than an error.
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  return parsed->origin();
}

}  // namespace

Result<std::vector<OpAccount>> accounts(std::string_view output) {
  auto bad = [] { return fail("invalid 1Password account metadata"); };
  auto v = parse_named(output, {"url", "email", "account_uuid"});
  // An empty array is valid and gives an empty list.
  if (!v || !v->is_array()) return bad();
  std::vector<OpAccount> out;
  for (const auto& e : *v) {
    if (!e.is_object()) return bad();
    auto url = str(e, "url");
    auto email = str(e, "email");
    auto uuid = str(e, "account_uuid");
    if (!url || !email || !uuid) return bad();
    out.push_back({std::move(*uuid), std::move(*email), std::move(*url)});
  }
  return out;
}

Result<std::vector<OpVault>> vaults(std::string_view output) {
  auto bad = [] { return fail("invalid 1Password vault metadata"); };
  auto v = parse_named(output, {"id", "name"});
  if (!v || !v->is_array()) return bad();
  std::vector<OpVault> out;
  for (const auto& e : *v) {
    if (!e.is_object()) return bad();
    auto id = str(e, "id");
    auto name = str(e, "name");
    if (!id || !name) return bad();
    out.push_back({std::move(*id), std::move(*name)});
  }
  return out;
}

Result<std::vector<OpItem>> items(std::string_view output) {
  auto bad = [] { return fail("invalid 1Password item metadata"); };
  // href and primary must be kept so that the url entries nested in each item survive the parse.
  auto v = parse_named(output, {"id", "title", "category", "urls", "href", "primary"});
  if (!v || !v->is_array()) return bad();
  std::vector<OpItem> out;
  for (const auto& e : *v) {
    if (!e.is_object()) return bad();
    auto id = str(e, "id");
    auto title = str(e, "title");
    auto category = str(e, "category");
    if (!id || !title || !category) return bad();
    const Json* urls = member(e, "urls");
    if (urls) {
      if (!urls->is_array()) return bad();
      for (const auto& u : *urls) {
        // Every url entry is checked, even though only one is used.
        if (!u.is_object() || !str(u, "href")) return bad();
        const Json* primary = member(u, "primary");
        if (primary && !primary->is_boolean()) return bad();
      }
    }
    OpItem item{std::move(*id), std::move(*title), std::move(*category), std::nullopt};
    if (urls) item.url = item_origin(*urls);
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<OpField>> fields(std::string_view output) {
  auto bad = [] { return fail("invalid 1Password field metadata"); };
  auto v = parse_named(output, {"fields", "id", "label", "type", "section"});
  if (!v || !v->is_object()) return bad();
  const Json* raw = member(*v, "fields");
  // An item with no "fields" key has no fields; this is not an error.
  if (!raw) return std::vector<OpField>{};
  if (!raw->is_array()) return bad();
  // Every entry must read as a field before the count or the identifiers are looked at.
  for (const auto& f : *raw) {
    if (!f.is_object() || !str(f, "id") || !str(f, "label") || !str(f, "type")) return bad();
    const Json* section = member(f, "section");
    if (section && !section->is_null()) {
      if (!section->is_object() || !str(*section, "id")) return bad();
      const Json* label = member(*section, "label");
      if (label && !label->is_null() && !label->is_string()) return bad();
    }
  }
  // The 256 cap applies only once every entry has the right shape.
  if (raw->size() > 256) return fail("too many fields in the selected 1Password item");
  std::set<std::string> ids;
  std::vector<OpField> out;
  for (const auto& f : *raw) {
    // at() cannot throw here: the loop above has checked id, label and type on every entry.
    std::string id = f.at("id").get<std::string>();
    if (!field_identifier(id)) return fail("invalid 1Password field identifier");
    std::optional<std::string> section_label;
    const Json* section = member(f, "section");
    if (section && !section->is_null()) {
      std::string section_id = section->at("id").get<std::string>();
      if (!field_identifier(section_id)) return fail("invalid 1Password field identifier");
      // A section id "login" and a field id "password" give "login/password".
      id = section_id + "/" + id;
      const Json* label = member(*section, "label");
      // A null label leaves the section label empty.
      if (label && label->is_string()) section_label = label->get<std::string>();
    }
    // The joined form is checked again. Two entries with the same field id, in the same section or
    // both without one, are refused as ambiguous.
    if (!text::valid_field(id) || !ids.insert(id).second) return fail("ambiguous 1Password field identifier");
    out.push_back({std::move(id), f.at("label").get<std::string>(), f.at("type").get<std::string>(),
                   std::move(section_label)});
  }
  return out;
}

}  // namespace reda_vovu_zira::secrets::op_metadata
