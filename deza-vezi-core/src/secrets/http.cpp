/*
 * Reads protected HTTP requests from JSON and admits them. `from_json` accepts either an object
 * keyed by member names or a positional array in `kMembers` order, and both pass each value
 * through `read_member`. `prepare` then checks limits, destination, method, alias and headers in a
 * fixed order, and returns the grant `find_http_grant` admits, together with copies of the alias
 * and the parsed URL. `outcome_of` and `to_json` reduce an answer to its status and a success
 * flag.
 */
#include "secrets/http.hpp"

#include <set>
#include <utility>

#include "secrets/policy.hpp"
#include "secrets/resolution.hpp"
#include "secrets/text_rules.hpp"

namespace reda_vovu_zira::secrets::http {

using json::Json;

std::string get_method() { return "GET"; }

Json to_json(const HttpOutcome& outcome) {
  Json o = Json::object();
  o["status"] = outcome.status;
  o["success"] = outcome.success;
  return o;
}

// For example, 204 gives success true, while 302 and 404 give false.
HttpOutcome outcome_of(std::uint16_t status) { return HttpOutcome{status, status >= 200 && status <= 299}; }

// ---- JSON forms ----

namespace {

// This order fixes the positions in the array form and the cases of `read_member`.
constexpr std::string_view kMembers[] = {"reference", "url", "method", "headers", "body"};

Error wrong_type(std::string_view member, std::string_view expected) {
  return fail("invalid type for `{}`: expected {}", member, expected);
}

// One member's value into the record; `index` follows kMembers.
Status read_member(HttpRequest& out, std::size_t index, const Json& v) {
  const std::string_view name = kMembers[index];
  switch (index) {
    case 0:
    case 1:
    case 2: {
      if (!v.is_string()) return wrong_type(name, "a string");
      std::string s = v.get<std::string>();
      if (index == 0) out.reference = std::move(s);
      else if (index == 1) out.url = std::move(s);
      else out.method = std::move(s);
      return {};
    }
    case 3: {
      if (!v.is_object()) return wrong_type(name, "a map of strings");
      std::map<std::string, std::string> headers;
      for (const auto& [k, value] : v.items()) {
        if (!value.is_string()) return wrong_type(name, "a map of strings");
        // Names that differ only in case are kept as separate entries here; `prepare` refuses
        // them.
        headers[k] = value.get<std::string>();
      }
      out.headers = std::move(headers);
      return {};
    }
    default:
      // An explicit null leaves the request with no body.
      if (v.is_null()) {
        out.body.reset();
        return {};
      }
      if (!v.is_string()) return wrong_type(name, "a string or null");
      out.body = v.get<std::string>();
      return {};
  }
}

}  // namespace

Result<HttpRequest> from_json(const Json& value) {
  HttpRequest out;
  if (value.is_array()) {
    // The array needs 2 to 5 elements; a one-element array fails with "missing field `url`",
    // because the message names `kMembers[size]`.
    if (value.size() > std::size(kMembers)) return fail("invalid length {}, expected at most 5 elements", value.size());
    if (value.size() < 2) return fail("missing field `{}`", kMembers[value.size()]);
    for (std::size_t i = 0; i < value.size(); ++i) DV_TRY(read_member(out, i, value[i]));
    return out;
  }
  if (!value.is_object()) return fail("invalid type: expected an object or an array");
  // Only `reference` and `url` are required; an absent `method` stays "GET", headers stay empty
  // and the body stays unset.
  bool seen[std::size(kMembers)] = {};
  for (const auto& [k, v] : value.items()) {
    std::size_t index = std::size(kMembers);
    for (std::size_t i = 0; i < std::size(kMembers); ++i)
      if (k == kMembers[i]) index = i;
    // Any member not in `kMembers` is refused, not ignored.
    if (index == std::size(kMembers)) return fail("unknown field `{}`", k);
    DV_TRY(read_member(out, index, v));
    seen[index] = true;
  }
  if (!seen[0]) return fail("missing field `reference`");
  if (!seen[1]) return fail("missing field `url`");
  return out;
}

Result<HttpRequest> from_json_text(std::string_view text) {
  DV_TRY_ASSIGN(Json value, json::parse(text, json::ParseOptions{.refuse_duplicate_keys = true}));
  return from_json(value);
}

// ---- admission ----

std::string raw_path(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  const auto start = url.find_first_of("/?#");
  if (start == std::string_view::npos || url[start] != '/') return "/";
  const auto end = url.find_first_of("?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

Result<PreparedRequest> prepare(const HttpRequest& request, const std::vector<SecretAlias>& aliases) {
  DV_TRY_ASSIGN(auto reference, resolution::parse_reference(request.reference));

  // Size and character limits are checked before the URL is parsed at all.
  if (request.url.size() > kMaxUrl || text::has_control(request.url) ||
      request.url.find('\\') != std::string::npos || (request.body && request.body->size() > kMaxBody) ||
      request.headers.size() > kMaxHeaders)
    return fail(std::string(kInputLimits));

  DV_TRY_ASSIGN(url::Url target, policy::https_url(request.url));

  // Comparing the raw path with the parsed path refuses any path the parser would change, so the
  // grant sees the same path that is sent.
  if (target.fragment() || !http_policy::valid_path(target.path()) || raw_path(request.url) != target.path() ||
      !http_policy::valid_method(request.method))
    return fail(std::string(kPathOrMethod));

  // Alias names are unique in a validated catalog, so the first match is the only one.
  const SecretAlias* alias = nullptr;
  for (const auto& a : aliases)
    if (a.alias == reference.alias) {
      alias = &a;
      break;
    }
  if (alias == nullptr) return fail(std::string(kAliasMissing));

  std::set<std::string> seen;
  RequestView view{request.method, {}};
  for (const auto& [name, value] : request.headers) {
    DV_TRY(http_policy::validate_header_name(name));
    // Header names are compared in lower case, so "Accept" and "accept" together are refused even
    // though the map keeps both.
    if (!seen.insert(text::ascii_lower(name)).second || value.size() > kMaxHeaderValue || !text::header_value(value))
      return fail(std::string(kHeaderRefused));
    view.header_names.push_back(name);
  }

  // The grant sees only the method and header names, never header values; the result holds copies,
  // so later catalog changes do not affect it.
  const auto* grant = find_http_grant(alias->usages, reference.field, view, target);
  if (grant == nullptr) return fail(std::string(kNotAllowed));
  return PreparedRequest{*grant, *alias, std::move(target)};
}

}  // namespace reda_vovu_zira::secrets::http
