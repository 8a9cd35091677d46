/*
 * Reads secret record keys from JSON, with refusals worded after the offending value. TOML input
 * goes through from_toml first; found and wrong_type word the refusals, and the keyed reads build
 * on the plain as_* reads. An absent key gives an empty optional, and the required forms turn that
 * into "missing field"; a present key of the wrong type is refused either way.
 */
#include "secrets/record_reader.hpp"

#include <fmt/ranges.h>

#include "toml/write.hpp"

namespace reda_vovu_zira::secrets::reader {

namespace {
constexpr const char* kDatetime = "\x01toml-datetime";
// Only an object with exactly that one member is the marker; an object with more members is an
// ordinary map.
bool is_datetime(const Json& v) { return v.is_object() && v.size() == 1 && v.contains(kDatetime); }
}  // namespace

Json from_toml(const toml::Value& v) {
  switch (v.kind()) {
    case toml::Kind::string: return Json(std::string(*v.as_string()));
    case toml::Kind::integer: return Json(*v.as_integer());
    case toml::Kind::floating: return Json(*v.as_float());
    case toml::Kind::boolean: return Json(*v.as_bool());
    case toml::Kind::array: {
      Json a = Json::array();
      for (const auto& item : v.items()) a.push_back(from_toml(item));
      return a;
    }
    case toml::Kind::table: {
      Json o = Json::object();
      for (const auto& m : v.members()) o[m.key] = from_toml(m.value);
      return o;
    }
    // Any other kind, such as a date-time, keeps its TOML text under the marker key, so typed
    // reads refuse it instead of taking it as a string.
    default: {
      Json o = Json::object();
      o[kDatetime] = toml::value_text(v);
      return o;
    }
  }
}

std::string found(const Json& v) {
  // The marker is checked first because it is also a JSON object and would otherwise be named
  // "map".
  if (is_datetime(v)) return "datetime";
  switch (v.type()) {
    // compact writes the string as JSON with its quotes and escapes, so the text a gives string
    // "a".
    case Json::value_t::string: return "string " + json::compact(v);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", json::compact(v));
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json::compact(v));
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::null: return "null";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error wrong_type(const Json& v, std::string_view expected) {
  return fail("invalid type: {}, expected {}", found(v), expected);
}

Error missing(std::string_view key) { return fail("missing field `{}`", key); }

Status only_keys(const Json& obj, std::initializer_list<std::string_view> allowed) {
  auto unknown = json::first_unknown_key(obj, allowed);
  if (!unknown) return {};
  std::vector<std::string> names;
  for (auto a : allowed) names.push_back(fmt::format("`{}`", a));
  // The wording follows the count of allowed keys: with `a`, `b`, `c` allowed and key z found, the
  // refusal reads "unknown field `z`, expected one of `a`, `b`, `c`".
  if (names.empty()) return fail("unknown field `{}`, there are no fields", *unknown);
  if (names.size() == 1) return fail("unknown field `{}`, expected {}", *unknown, names[0]);
  if (names.size() == 2) return fail("unknown field `{}`, expected {} or {}", *unknown, names[0], names[1]);
  std::string expected = fmt::format("{}", fmt::join(names, ", "));
  return fail("unknown field `{}`, expected one of {}", *unknown, expected);
}

Status object(const Json& v, std::string_view what) {
  // A date-time marker is an object too, so it is excluded here and refused as "datetime".
  if (v.is_object() && !is_datetime(v)) return {};
  return wrong_type(v, what);
}

Result<std::string> as_text(const Json& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  return v.get<std::string>();
}

Result<bool> as_flag(const Json& v) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::vector<std::string>> as_texts(const Json& v) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // The first non-string item ends the read with its own refusal, and the items gathered before
    // it are dropped.
    DV_TRY_ASSIGN(auto s, as_text(item));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::optional<std::string>> text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<std::string>();
  DV_TRY_ASSIGN(auto s, as_text(*it));
  return std::optional<std::string>(std::move(s));
}

Result<std::string> required_text(const Json& obj, std::string_view key) {
  DV_TRY_ASSIGN(auto s, text(obj, key));
  // An absent key and a present key of the wrong type give different refusals: "missing field"
  // here, and "invalid type" from text.
  if (!s) return missing(key);
  return std::move(*s);
}

Result<std::optional<bool>> flag(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<bool>();
  DV_TRY_ASSIGN(auto b, as_flag(*it));
  return std::optional<bool>(b);
}

Result<std::optional<std::vector<std::string>>> texts(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<std::vector<std::string>>();
  DV_TRY_ASSIGN(auto list, as_texts(*it));
  return std::optional<std::vector<std::string>>(std::move(list));
}

Result<std::vector<std::string>> required_texts(const Json& obj, std::string_view key) {
  DV_TRY_ASSIGN(auto list, texts(obj, key));
  if (!list) return missing(key);
  return std::move(*list);
}

}  // namespace reda_vovu_zira::secrets::reader
