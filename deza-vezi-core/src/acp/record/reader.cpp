/*
 * Implements the strict reader. `parse` refuses text the JSON library would otherwise accept
 * loosely: a byte order mark, excess nesting, NUL bytes and duplicate keys. `Members::of` maps an
 * object or a positional array onto a field list. The scalar helpers check type and range, failing
 * with "invalid type: …, expected …" or "invalid value: …" messages. `identical` compares values
 * as their written text would.
 */
#include "acp/record/reader.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <set>

#include "json_nul.hpp"

namespace reda_vovu_zira::acp::record::reader {

Result<Json> parse(std::string_view text) {
  // A byte order mark is not JSON; the parser would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  // Too deep to copy or write back safely: refused like text that does not parse.
  if (auto at = json::deeper_than(text)) return fail(json::too_deep_message(text, *at));
  // The parser would end the text at a NUL byte and ignore what follows.
  if (auto at = json::nul_byte(text)) return fail(json::nul_byte_message(text, *at));
  // One key set per open object, innermost last. A key event checks only the innermost set, so
  // equal keys in sibling or nested objects are not duplicates.
  std::vector<std::set<std::string, std::less<>>> keys;
  std::optional<std::string> duplicate;
  Json::parser_callback_t cb = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get_ref<const std::string&>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // Returning true keeps every value; the callback only watches keys.
    return true;
  };
  try {
    Json out = Json::parse(text.begin(), text.end(), cb, true);
    if (duplicate) return fail("duplicate field `{}`", *duplicate);
    return out;
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with("[json.exception.")) {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }
}

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json::compact(v));
    case Json::value_t::string: return fmt::format("string {}", json::compact(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return fail("invalid type: {}, expected {}", unexpected(v), expected);
}

// Object form: each key is matched by name or alias against the field list, and unknown keys are
// skipped. A field met twice, even once by name and once by alias, fails. Array form: element i
// fills field i. Fewer elements are allowed only when every missing trailing field is neither
// required nor `array_required`. With three fields and two elements, an optional third field is
// left null.
Result<Members> Members::of(const Json& v, std::span<const Field> fields, std::string_view expecting) {
  Members m;
  m.values_.assign(fields.size(), nullptr);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].name && (fields[i].alias.empty() || key != fields[i].alias)) continue;
        if (m.values_[i] != nullptr) return fail("duplicate field `{}`", fields[i].name);
        m.values_[i] = &it.value();
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && m.values_[i] == nullptr) return fail("missing field `{}`", fields[i].name);
    return m;
  }
  if (v.is_array()) {
    if (v.size() > fields.size())
      return fail("invalid length {}, expected fewer elements in array", v.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < v.size()) {
        m.values_[i] = &v[i];
      } else if (fields[i].required || fields[i].array_required) {
        return fail("invalid length {}, expected {} with {} elements", v.size(), expecting, fields.size());
      }
    }
    return m;
  }
  return invalid_type(v, expecting);
}

Result<std::string> string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::uint64_t> u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // Text "-0" parses as a signed zero, which is accepted as 0.
    if (i >= 0) return static_cast<std::uint64_t>(i);  // "-0"
    return fail("invalid value: integer `{}`, expected u64", i);
  }
  return invalid_type(v, "u64");
}

Result<std::uint32_t> u32(const Json& v) {
  // Floating values are refused here even when integral; unsigned values also count as integers.
  if (!v.is_number_integer()) return invalid_type(v, "u32");
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)
    return fail("invalid value: integer `{}`, expected u32", v.get<std::int64_t>());
  auto n = v.get<std::uint64_t>();
  // For example, 4294967296 is one past the u32 range and fails.
  if (n > UINT32_MAX) return fail("invalid value: integer `{}`, expected u32", n);
  return static_cast<std::uint32_t>(n);
}

bool identical(const Json& a, const Json& b) {
  // The library may hold a non-negative integer as signed or unsigned, so integers are compared by
  // sign and value, not stored kind: signed 5 equals unsigned 5.
  if (a.is_number_integer() && b.is_number_integer()) {
    bool an = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool bn = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (an != bn) return false;
    return an ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ib = b.begin();
      // Members are compared pairwise in iteration order, so the same members in another order are
      // not identical.
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !identical(ia.value(), ib.value())) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!identical(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      // Bit-for-bit, so that 0.0 and -0.0 differ as their texts do.
      double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // Reached only when both types match: strings, booleans and null.
    default: return a == b;
  }
}

Result<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

}  // namespace reda_vovu_zira::acp::record::reader
