/*
 * Turns an agent's JSON-RPC error object into one line of text, and recognises the auth-required
 * code in such a line. `error_message` joins the message, an optional trimmed detail and an
 * optional code suffix. `is_auth_required` accepts "(code -32000)" only at the end of the text or
 * before a known separator.
 */
#include "acp/proto/errors.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "host/text.hpp"

namespace reda_vovu_zira::acp::proto {

namespace {

// The trimmed text of `obj[key]` when it is a text that is not blank.
std::optional<std::string_view> detail_of(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto t = host::trim_space(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::string error_message(const json::Json& error) {
  std::string text = "agent returned an error";
  std::optional<std::string_view> detail;
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) text = m->get<std::string>();
    if (auto d = error.find("data"); d != error.end() && d->is_object()) {
      detail = detail_of(*d, "message");
      // A blank `data.message` counts as absent, so the reason is used instead.
      if (!detail) detail = detail_of(*d, "reason");
    }
  }
  if (detail) {
    text += "; agent detail: ";
    text += *detail;
  }
  if (error.is_object()) {
    if (auto c = error.find("code"); c != error.end()) {
      // For example, `{"message":"Auth","code":-32000}` reads "Auth (code -32000)". A code that
      // `as_i64` does not read leaves the suffix off.
      if (auto code = json::as_i64(*c)) return fmt::format("{} (code {})", text, *code);
    }
  }
  return text;
}

bool is_auth_required(std::string_view text) {
  static constexpr std::string_view kCode = "(code -32000)";
  static constexpr std::array<std::string_view, 3> kFollowers = {"; ", " \u2014 ", " [ACP generation "};
  // Every occurrence is tried: in "x (code -32000)z; (code -32000)", the first fails, the second
  // matches at the end.
  for (auto at = text.find(kCode); at != std::string_view::npos; at = text.find(kCode, at + 1)) {
    auto rest = text.substr(at + kCode.size());
    if (rest.empty()) return true;
    for (auto f : kFollowers)
      if (rest.starts_with(f)) return true;
  }
  return false;
}

}  // namespace reda_vovu_zira::acp::proto
