#include "json.hpp"

#include <chrono>
#include <set>
#include <vector>

namespace reda_vovu_zira::json {

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<Json> parse(std::string_view text, ParseOptions opts) {
  if (!opts.refuse_duplicate_keys) {
    Json out = Json::parse(text.begin(), text.end(), nullptr, false);
    if (out.is_discarded()) {
      // Parse again with exceptions only to obtain a precise message.
      try {
        auto again = Json::parse(text.begin(), text.end());
        (void)again;
      } catch (const Json::parse_error& e) {
        return fail("invalid JSON: {}", e.what());
      }
      return fail("invalid JSON");
    }
    return out;
  }
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  Json::parser_callback_t cb = [&](int /*depth*/, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end: if (!keys.empty()) keys.pop_back(); break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  Json out = Json::parse(text.begin(), text.end(), cb, false);
  if (out.is_discarded()) return parse(text, {});
  if (duplicate) return fail("duplicate key '{}'", *duplicate);
  return out;
}

std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> as_str(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(v.get_ref<const std::string&>());
}

std::optional<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::string> first_unknown_key(const Json& obj, std::initializer_list<std::string_view> allowed) {
  if (!obj.is_object()) return std::nullopt;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (auto a : allowed) known = known || a == it.key();
    if (!known) return it.key();
  }
  return std::nullopt;
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace reda_vovu_zira::json
