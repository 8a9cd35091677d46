/*
 * Reads, checks and writes HTTP grants. `from_json` accepts a grant as an object or as a
 * positional array, and `auth_from_json` does the same for the nested `auth`. `validate` checks a
 * read grant against an alias's field names using `valid_method`, `valid_path` and
 * `validate_header_name`; `from_json` itself never calls it. `allows` and `allows_header` answer a
 * request's questions against a grant, and `write_json` emits the object form with keys in the
 * same order that `kGrantKeys` lists them.
 */
#include "secrets/http_policy.hpp"

#include <algorithm>
#include <array>

#include "secrets/policy.hpp"
#include "secrets/record_reader.hpp"
#include "secrets/text_rules.hpp"

namespace reda_vovu_zira::secrets::http_policy {

namespace {

using text::ascii_lower;

// The size test runs first, so strings of different lengths are never lowered.
bool iequal(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// These are the HTTP token characters: letters, digits and the listed punctuation, backtick
// included. Space, colon, CR and LF are outside the set, so no accepted name can split or inject a
// header line.
bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

// The match is exact and case-sensitive, so a grant listing "get" never matches the method "GET".
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// These are the only keys the object form of `from_json` accepts.
constexpr std::array<std::string_view, 7> kGrantKeys = {"origin",        "methods",         "paths", "auth",
                                                        "allow_private", "allowed_headers", "ca_pem"};

// The array form puts the mode first and then the mode's values in the order of `keys`, for
// example ["basic","pw","user"] gives field "pw" and username_field "user". The object form is
// {"mode": ..., ...} with exactly the mode's keys.
Result<HttpAuth> auth_from_json(const json::Json& v) {
  using namespace reader;
  HttpAuth a;
  std::string mode;
  std::vector<const json::Json*> values;  // the variant's values in declared order
  if (v.is_array()) {
    // Refusing an empty array here keeps `v[0]` in range.
    if (v.empty()) return fail("invalid length 0, expected tuple variant");
    DV_TRY_ASSIGN(mode, as_text(v[0]));
  } else {
    DV_TRY(object(v, "internally tagged enum HttpAuth"));
    auto it = v.find("mode");
    if (it == v.end()) return missing("mode");
    DV_TRY_ASSIGN(mode, as_text(*it));
  }
  // `field` is first in every mode, so `got[0]` always exists and is the secret field.
  std::vector<std::string_view> keys;
  if (mode == "bearer") {
    a.mode = HttpAuth::Mode::bearer;
    keys = {"field"};
  } else if (mode == "header") {
    a.mode = HttpAuth::Mode::header;
    keys = {"field", "name"};
  } else if (mode == "basic") {
    a.mode = HttpAuth::Mode::basic;
    keys = {"field", "username_field"};
  } else {
    return fail("unknown variant `{}`, expected one of `bearer`, `header`, `basic`", mode);
  }
  std::vector<std::string> got;
  if (v.is_array()) {
    // `v` is non-empty at this point, so `v.size() - 1` cannot wrap. For example, ["header","pw"]
    // gives "invalid length 1, expected 2 values for mode `header`".
    if (v.size() - 1 != keys.size())
      return fail("invalid length {}, expected {} values for mode `{}`", v.size() - 1, keys.size(), mode);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      DV_TRY_ASSIGN(auto s, as_text(v[i + 1]));
      got.push_back(std::move(s));
    }
  } else {
    // Unknown keys are reported before required keys are read, so a stray key is named even when a
    // required one is also missing.
    for (const auto& [k, _] : v.items()) {
      if (k == "mode") continue;
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
        std::string expected;
        // This builds "`field`, `name`" for two keys or "`field`" for one.
        for (std::size_t i = 0; i < keys.size(); ++i) expected += (i ? ", `" : "`") + std::string(keys[i]) + "`";
        return fail("unknown field `{}`, expected {}", k, keys.size() == 1 ? expected : "one of " + expected);
      }
    }
    for (auto k : keys) {
      DV_TRY_ASSIGN(auto s, required_text(v, k));
      got.push_back(std::move(s));
    }
  }
  a.field = std::move(got[0]);
  if (a.mode == HttpAuth::Mode::header) a.name = std::move(got[1]);
  if (a.mode == HttpAuth::Mode::basic) a.username_field = std::move(got[1]);
  return a;
}

}  // namespace

// The return after the switch covers enum values outside the three listed cases.
std::string_view mode_name(HttpAuth::Mode mode) {
  switch (mode) {
    case HttpAuth::Mode::bearer: return "bearer";
    case HttpAuth::Mode::header: return "header";
    case HttpAuth::Mode::basic: return "basic";
  }
  return "bearer";
}

std::vector<std::string> HttpAuth::fields() const {
  // When the user-name field and the secret field are the same, one entry is returned:
  // basic("pw","user") gives {"user","pw"}, and basic("pw","pw") gives {"pw"}.
  if (mode == Mode::basic && username_field != field) return {username_field, field};
  return {field};
}

std::string HttpAuth::credential_header() const { return mode == Mode::header ? name : std::string("authorization"); }

// Only the keys of the mode are compared, so a leftover `name` on a bearer auth does not affect
// equality.
bool HttpAuth::operator==(const HttpAuth& o) const {
  if (mode != o.mode || field != o.field) return false;
  if (mode == Mode::header) return name == o.name;
  if (mode == Mode::basic) return username_field == o.username_field;
  return true;
}

// The comparison is case-sensitive.
bool valid_method(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",   "PUT",    "HEAD",   "POST",
                                                               "PATCH", "DELETE", "OPTIONS"};
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

bool valid_path(std::string_view path) {
  // "/" on its own passes. The search below starts at 1 and finds no slash, and the single empty
  // segment is neither "." nor "..".
  if (path.empty() || path.size() > 1024 || path[0] != '/') return false;
  // This refuses empty inner segments. A trailing slash such as "/a/" still passes.
  if (path.find("//") != std::string_view::npos) return false;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // '%', '?' and '#' are outside this set, so a path can carry no percent-encoding, query or
    // fragment.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~' || c == '/';
    if (!ok) return false;
  }
  std::size_t start = 1;
  // The path is walked one segment at a time. For example, "/a/../b" yields "a" and then "..", and
  // is refused.
  for (;;) {
    auto slash = path.find('/', start);
    auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status validate_header_name(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kReserved = {
      "te",      "via",       "host",       "cookie",     "expect",         "trailer",          "upgrade",
      "forwarded", "connection", "set-cookie", "authorization", "content-length", "transfer-encoding"};
  auto refuse = [] { return fail("HTTP header could override authentication or routing"); };
  // An empty name or one longer than 128 bytes is refused.
  if (name.size() > 128 || name.empty()) return refuse();
  for (char c : name)
    if (!token_char(static_cast<unsigned char>(c))) return refuse();
  std::string lower = ascii_lower(name);
  // The name is lowercased before the reserved-name and prefix checks, so "Host" is refused the
  // same way as "host".
  if (std::find(kReserved.begin(), kReserved.end(), lower) != kReserved.end()) return refuse();
  for (std::string_view prefix : {"proxy-", "x-forwarded-", "x-original-", "x-rewrite-"})
    if (lower.starts_with(prefix)) return refuse();
  // The substring test catches any spelling that contains it, for example
  // "X-HTTP-Method-Override".
  if (lower.find("method-override") != std::string::npos) return refuse();
  return {};
}

// The checks run in a fixed order, and the first failure is the one returned.
Status HttpGrant::validate(const std::vector<std::string>& alias_fields) const {
  DV_TRY_ASSIGN(auto parsed, policy::https_url(origin));
  // The origin must parse as HTTPS, and its href must be the bare origin plus "/". An origin that
  // carries a path such as "/v1" fails, because the href then continues past that slash.
  if (parsed.href() != parsed.origin() + "/") return fail("HTTP grants require an exact HTTPS origin");
  // Duplicates are not refused, but they count toward the limit of 7.
  if (methods.empty() || methods.size() > 7 || !std::all_of(methods.begin(), methods.end(), [](const auto& m) {
        return valid_method(m);
      }))
    return fail("HTTP grants require explicit supported methods");
  if (paths.empty() || paths.size() > 32 ||
      !std::all_of(paths.begin(), paths.end(), [](const auto& p) { return valid_path(p); }))
    return fail("HTTP grants require explicit paths without encoding or traversal");
  // Every field the auth mode reads must be one of the alias's selected fields.
  for (const auto& f : auth.fields())
    if (!contains(alias_fields, f)) return fail("HTTP authentication must use selected secret fields");
  // A custom credential header must pass the same reserved-name rules as caller headers.
  if (auth.mode == HttpAuth::Mode::header) DV_TRY(validate_header_name(auth.name));
  if (allowed_headers.size() > 16) return fail("too many permitted HTTP request headers");
  std::string credential = auth.credential_header();
  // For bearer and basic modes the credential header is "authorization". That name is already
  // reserved, so `validate_header_name` refuses it before the `iequal` test. The `iequal` test
  // matters for header mode, for example a `name` of "X-Api-Key" with "x-api-key" listed as
  // allowed.
  for (const auto& h : allowed_headers) {
    DV_TRY(validate_header_name(h));
    if (iequal(h, credential)) return fail("authentication headers cannot be supplied by the caller");
  }
  if (ca_pem) {
    // The size bounds apply after trimming surrounding space. 27 is the length of the BEGIN marker
    // alone.
    std::string_view pem = text::trim_unicode_space(*ca_pem);
    auto count = [&](std::string_view needle) {
      std::size_t n = 0;
      // The scan advances by one byte from each match. Requiring exactly one BEGIN and one END
      // refuses bundles and any extra block, such as a private key.
      for (auto at = pem.find(needle); at != std::string_view::npos; at = pem.find(needle, at + 1)) ++n;
      return n;
    };
    bool ok = pem.size() >= 27 && pem.size() <= 32768 && pem.starts_with("-----BEGIN CERTIFICATE-----") &&
              pem.ends_with("-----END CERTIFICATE-----") && count("-----BEGIN") == 1 && count("-----END") == 1;
    if (!ok) return fail("supply one public CA certificate, not a private key or a bundle");
  }
  return {};
}

bool HttpGrant::allows(std::string_view field, std::string_view method, const url::Url& target) const {
  // Only the secret field is matched, so naming `username_field` is refused.
  if (field != auth.field) return false;
  if (!contains(methods, method)) return false;
  // The path must equal a listed path exactly; no prefix matching is done.
  if (!contains(paths, target.path())) return false;
  // The origin is re-parsed on every call. If it does not parse, the request is refused.
  auto parsed = policy::https_url(origin);
  return parsed && parsed->same_origin(target);
}

bool HttpGrant::allows_header(std::string_view name) const {
  std::string lower = ascii_lower(name);
  // These five headers are admitted whatever the grant lists. Any other header must match
  // `allowed_headers`, ignoring case.
  for (std::string_view always : {"accept", "content-type", "if-match", "if-none-match", "idempotency-key"})
    if (lower == always) return true;
  return std::any_of(allowed_headers.begin(), allowed_headers.end(), [&](const auto& h) { return iequal(h, name); });
}

void write_json(json::Json& obj, const HttpGrant& g, bool with_ca_pem) {
  obj["origin"] = g.origin;
  obj["methods"] = g.methods;
  obj["paths"] = g.paths;
  json::Json auth = json::Json::object();
  auth["mode"] = mode_name(g.auth.mode);
  auth["field"] = g.auth.field;
  if (g.auth.mode == HttpAuth::Mode::header) auth["name"] = g.auth.name;
  if (g.auth.mode == HttpAuth::Mode::basic) auth["username_field"] = g.auth.username_field;
  obj["auth"] = std::move(auth);
  // `allow_private` and `allowed_headers` are always written, even when they hold their defaults.
  obj["allow_private"] = g.allow_private;
  obj["allowed_headers"] = g.allowed_headers;
  if (with_ca_pem && g.ca_pem) obj["ca_pem"] = *g.ca_pem;
}

json::Json to_json(const HttpGrant& grant) {
  json::Json obj = json::Json::object();
  write_json(obj, grant);
  return obj;
}

Result<HttpGrant> from_json(const json::Json& v) {
  using namespace reader;
  HttpGrant g;
  if (v.is_array()) {
    // Positions 4 to 6 are optional, and any that are absent keep the grant's defaults.
    if (v.size() < 4 || v.size() > 7)
      return fail("invalid length {}, expected struct HttpGrant with 4 to 7 elements", v.size());
    DV_TRY_ASSIGN(g.origin, as_text(v[0]));
    DV_TRY_ASSIGN(g.methods, as_texts(v[1]));
    DV_TRY_ASSIGN(g.paths, as_texts(v[2]));
    DV_TRY_ASSIGN(g.auth, auth_from_json(v[3]));
    if (v.size() > 4) { DV_TRY_ASSIGN(g.allow_private, as_flag(v[4])); }
    if (v.size() > 5) { DV_TRY_ASSIGN(g.allowed_headers, as_texts(v[5])); }
    // A null at position 6 is read as no CA, the same as an absent element.
    if (v.size() > 6 && !v[6].is_null()) { DV_TRY_ASSIGN(g.ca_pem, as_text(v[6])); }
    return g;
  }
  DV_TRY(object(v, "struct HttpGrant"));
  // Any key outside `kGrantKeys` is refused.
  DV_TRY(only_keys(v, {kGrantKeys[0], kGrantKeys[1], kGrantKeys[2], kGrantKeys[3], kGrantKeys[4], kGrantKeys[5],
                       kGrantKeys[6]}));
  DV_TRY_ASSIGN(g.origin, required_text(v, "origin"));
  DV_TRY_ASSIGN(g.methods, required_texts(v, "methods"));
  DV_TRY_ASSIGN(g.paths, required_texts(v, "paths"));
  auto auth = v.find("auth");
  if (auth == v.end()) return missing("auth");
  DV_TRY_ASSIGN(g.auth, auth_from_json(*auth));
  DV_TRY_ASSIGN(auto allow_private, flag(v, "allow_private"));
  // An absent `allow_private` reads as false, an absent `allowed_headers` as an empty list, and a
  // null or absent `ca_pem` as no CA.
  g.allow_private = allow_private.value_or(false);
  DV_TRY_ASSIGN(auto headers, texts(v, "allowed_headers"));
  if (headers) g.allowed_headers = std::move(*headers);
  if (auto ca = v.find("ca_pem"); ca != v.end() && !ca->is_null()) { DV_TRY_ASSIGN(g.ca_pem, as_text(*ca)); }
  return g;
}

Result<HttpGrant> from_json_text(std::string_view text) {
  // Duplicate keys are refused here, at the text parser, and not in `from_json`.
  auto v = json::parse(text, {.refuse_duplicate_keys = true});
  if (!v) return fail("invalid HTTP policy JSON");
  auto g = from_json(*v);
  // Both failure paths collapse to the same text, so the reason `from_json` gave is dropped.
  if (!g) return fail("invalid HTTP policy JSON");
  return g;
}

}  // namespace reda_vovu_zira::secrets::http_policy
