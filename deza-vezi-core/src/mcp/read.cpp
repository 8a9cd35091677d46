/*
 * Typed reads of TOML and JSON configuration values, each failing with an "invalid type: {found},
 * expected {what}" message built from the two `describe` overloads. TomlReader sends its errors
 * through the caller's Report with the value's span, so the message can quote the source. The free
 * json_* functions have no span and fail with the message alone.
 */
#include "mcp/read.hpp"

#include "toml/write.hpp"

namespace reda_vovu_zira::mcp::read {

std::string describe(const toml::Value& v) {
  switch (v.kind()) {
    // The string's text comes from the TOML writer's string_text. Arrays and tables are named
    // without their contents.
    case toml::Kind::string: return "string " + toml::string_text(*v.as_string());
    case toml::Kind::integer: return fmt::format("integer `{}`", *v.as_integer());
    case toml::Kind::floating: return "floating point `" + toml::value_text(v) + "`";
    case toml::Kind::boolean: return fmt::format("boolean `{}`", *v.as_bool());
    case toml::Kind::array: return "a sequence";
    case toml::Kind::table: return "a map";
    default: return std::string(toml::kind_name(v.kind()));
  }
}

// The order of checks matters: integers are tested before numbers in general, so 5 reads "integer
// `5`" and 5.5 reads "floating point `5.5`". Null falls through to the end.
std::string describe(const json::Json& v) {
  if (v.is_string()) return "string " + json::compact(v);
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", json::compact(v));
  if (v.is_number()) return fmt::format("floating point `{}`", json::compact(v));
  if (v.is_array()) return "a sequence";
  if (v.is_object()) return "a map";
  return "null";
}

Error TomlReader::at(toml::Span span, std::string_view message) const {
  // With no report set, the span is dropped and the error carries the message alone.
  if (report_) return report_(span, message);
  return Error{std::string(message)};
}

Error TomlReader::wrong_type(const toml::Value& v, std::string_view expected) const {
  return at(v.span(), fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Result<std::string> TomlReader::text(const toml::Value& v) const {
  if (!v.is_string()) return wrong_type(v, "a string");
  return std::string(*v.as_string());
}

Result<bool> TomlReader::flag(const toml::Value& v) const {
  if (!v.is_bool()) return wrong_type(v, "a boolean");
  return *v.as_bool();
}

Result<std::vector<std::string>> TomlReader::texts(const toml::Value& v) const {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const toml::Value& item : v.items()) {
    // The first item that is not a string ends the read with that item's own span. No partial list
    // is returned.
    DV_TRY_ASSIGN(auto s, text(item));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::map<std::string, std::string>> TomlReader::text_map(const toml::Value& v) const {
  if (!v.is_table()) return wrong_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const toml::Member& m : v.members()) {
    DV_TRY_ASSIGN(auto s, text(m.value));
    // Members land in a sorted std::map, so the source order is lost. A repeated key keeps its
    // last value.
    out[m.key] = std::move(s);
  }
  return out;
}

Result<std::string> json_text(const json::Json& v) {
  if (!v.is_string()) return fail("invalid type: {}, expected a string", describe(v));
  return v.get<std::string>();
}

Result<bool> json_flag(const json::Json& v) {
  if (!v.is_boolean()) return fail("invalid type: {}, expected a boolean", describe(v));
  return v.get<bool>();
}

Result<std::vector<std::string>> json_texts(const json::Json& v) {
  if (!v.is_array()) return fail("invalid type: {}, expected a sequence", describe(v));
  std::vector<std::string> out;
  for (const json::Json& item : v) {
    DV_TRY_ASSIGN(auto s, json_text(item));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace reda_vovu_zira::mcp::read
