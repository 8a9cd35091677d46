// HTTP grants: the usage rule that lets a secret field authenticate HTTPS
// requests to one origin, with exact methods and paths. The record, its
// check, the questions a request asks of it, and its stored forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "secrets/url.hpp"

namespace reda_vovu_zira::secrets::http_policy {

// How the secret value goes on the request. Only the keys of the mode count.
struct HttpAuth {
  enum class Mode { bearer, header, basic };
  Mode mode = Mode::bearer;
  std::string field;
  std::string name;            // header mode: the header that carries the value
  std::string username_field;  // basic mode: the field whose value is the user name

  static HttpAuth bearer(std::string field) { return {Mode::bearer, std::move(field), {}, {}}; }
  static HttpAuth header(std::string field, std::string name) { return {Mode::header, std::move(field), std::move(name), {}}; }
  static HttpAuth basic(std::string field, std::string username_field) {
    return {Mode::basic, std::move(field), {}, std::move(username_field)};
  }

  // The fields whose values the mode needs: basic with a distinct user-name
  // field gives it first, then `field`; every other case just `field`.
  std::vector<std::string> fields() const;
  // The header that carries the secret: `name`, or "authorization".
  std::string credential_header() const;
  bool operator==(const HttpAuth& o) const;
};

std::string_view mode_name(HttpAuth::Mode mode);

struct HttpGrant {
  std::string origin;
  std::vector<std::string> methods;
  std::vector<std::string> paths;
  HttpAuth auth;
  bool allow_private = false;
  std::vector<std::string> allowed_headers;
  std::optional<std::string> ca_pem;

  // The grant check against the alias's field names; the first failing rule's text.
  Status validate(const std::vector<std::string>& alias_fields) const;
  // The request names `field`, uses `method` and goes to `target` (path and origin).
  bool allows(std::string_view field, std::string_view method, const url::Url& target) const;
  // A caller-supplied header this grant admits.
  bool allows_header(std::string_view name) const;

  bool operator==(const HttpGrant&) const = default;
};

// GET, PUT, HEAD, POST, PATCH, DELETE, OPTIONS, case counting.
bool valid_method(std::string_view method);
// 1-1024 bytes, leading "/", only A-Za-z0-9-._~/, no "//", no "." or ".." segment.
bool valid_path(std::string_view path);
// "HTTP header could override authentication or routing" for names a caller may never set.
Status validate_header_name(std::string_view name);

// ---- stored forms ----

// The grant's keys appended to `obj` in declared order (after a tag the
// caller may already have put there); `ca_pem` only when present and wanted.
void write_json(json::Json& obj, const HttpGrant& grant, bool with_ca_pem = true);
json::Json to_json(const HttpGrant& grant);
// A grant from a JSON object or array (and an `auth` object or array); the
// refusal names the key. Duplicate keys are the text parser's to refuse.
Result<HttpGrant> from_json(const json::Json& v);
// The command line's form: the grant's own keys and no "kind"; any
// reading failure is "invalid HTTP policy JSON".
Result<HttpGrant> from_json_text(std::string_view text);

}  // namespace reda_vovu_zira::secrets::http_policy
