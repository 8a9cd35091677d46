#include "ws/cookbook/request.hpp"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "secrets/url.hpp"

namespace reda_vovu_zira::ws::cookbook::request {
namespace {

bool version_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A record's fields by key (an object with only the declared keys) or by
// position (an array with every position present). Nothing when neither.
std::optional<std::vector<const json::Json*>> fields(const json::Json& v, std::initializer_list<std::string_view> keys,
                                                     bool positional) {
  std::vector<const json::Json*> out(keys.size(), nullptr);
  if (v.is_object()) {
    if (json::first_unknown_key(v, keys)) return std::nullopt;
    std::size_t i = 0;
    for (const auto key : keys) {
      auto it = v.find(std::string(key));
      if (it != v.end()) out[i] = &*it;
      ++i;
    }
    return out;
  }
  if (positional && v.is_array() && v.size() == keys.size()) {
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = &v[i];
    return out;
  }
  return std::nullopt;
}

bool take_string(const json::Json* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

Result<Identity> read_identity(const json::Json& v) {
  auto f = fields(v, {"api_url", "user_id", "tenant_id", "device_id"}, true);
  Identity id;
  if (!f || !take_string((*f)[0], id.api_url) || !take_string((*f)[1], id.user_id) ||
      !take_string((*f)[2], id.tenant_id) || !take_string((*f)[3], id.device_id))
    return fail("invalid identity");
  return id;
}

Result<Start> read_start(const json::Json& v) {
  auto f = fields(v, {"name", "version", "archive_sha256", "action", "answers", "digest"}, true);
  Start s;
  if (!f || !take_string((*f)[0], s.name) || !take_string((*f)[1], s.version) ||
      !take_string((*f)[2], s.archive_sha256) || !take_string((*f)[3], s.action) || (*f)[4] == nullptr)
    return fail("invalid start block");
  s.answers = *(*f)[4];
  if (const json::Json* d = (*f)[5]; d != nullptr && !d->is_null()) {
    if (!d->is_string()) return fail("invalid start block");
    s.digest = d->get<std::string>();
  }
  return s;
}

// Form-encoded query pairs, percent-decoded ("+" is a blank).
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_decode(part), std::string());
    else
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
  }
  return out;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string dump_plain(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md.data()), len));
}

std::string canonical(const json::Json& value) {
  // The map-based JSON type keeps object keys sorted in byte order.
  const nlohmann::json sorted = value;
  return dump_plain(sorted);
}

Result<Request> Request::read(const json::Json& frame) {
  auto f = fields(frame, {"type", "request_id", "protocol", "operation", "execution_id", "expected", "start"}, false);
  Request r;
  if (!f || !take_string((*f)[0], r.type) || !take_string((*f)[1], r.request_id) ||
      !take_string((*f)[3], r.operation) || !take_string((*f)[4], r.execution_id) || (*f)[5] == nullptr)
    return fail("invalid cookbook request");
  const json::Json* p = (*f)[2];
  if (p == nullptr || !p->is_number_integer()) return fail("invalid cookbook request");
  auto n = json::as_i64(*p);
  if (!n || *n < 0 || *n > 255) return fail("invalid cookbook request");
  r.protocol = static_cast<std::uint8_t>(*n);
  auto id = read_identity(*(*f)[5]);
  if (!id.ok()) return std::move(id).take_error();
  r.expected = std::move(id).value();
  if (const json::Json* s = (*f)[6]; s != nullptr && !s->is_null()) {
    auto start = read_start(*s);
    if (!start.ok()) return std::move(start).take_error();
    r.start = std::move(start).value();
  }
  return r;
}

Validated Request::validate(std::string_view presence_url) const {
  // 1. The protocol.
  if (protocol != 1 || type != "cookbook_request") return Validated::refused("unsupported_protocol");
  // 2. Identifiers.
  if (!identifier(execution_id) || !identifier(request_id) || !identifier(expected.user_id) ||
      !identifier(expected.tenant_id))
    return Validated::refused("invalid_request");
  // 3. The presence URL.
  auto parsed = secrets::url::parse(presence_url);
  if (!parsed.ok() || !parsed->host()) return Validated::refused("invalid_connection");
  const secrets::url::Url& url = parsed.value();
  if (!url.username().empty() || !url.password().empty()) return Validated::refused("invalid_connection");
  // 4. The capability query names this device and says it may be managed.
  bool device = false, manageable = false;
  for (const auto& [key, value] : form_pairs(url.query().value_or(""))) {
    if (key == "device_id" && value == expected.device_id) device = true;
    if (key == "acp_manageable" && value == "true") manageable = true;
  }
  if (!device || !manageable) return Validated::refused("device_not_manageable");
  // 5. The scheme of the service's HTTP side.
  std::string scheme;
  if (url.scheme() == "ws")
    scheme = "http";
  else if (url.scheme() == "wss")
    scheme = "https";
  else
    return Validated::refused("invalid_connection");
  // 6. The path prefix.
  const std::string& path = url.path();
  if (path.size() <= 2 || !path.ends_with("/ws")) return Validated::refused("invalid_connection");
  const std::string prefix = path.substr(0, path.size() - 3);
  // 7. The API address the link implies.
  std::string origin = scheme + "://" + *url.host();
  if (url.port()) origin += ":" + std::to_string(*url.port());
  const std::string api = origin + prefix + "/api";
  std::string_view want = expected.api_url;
  while (!want.empty() && want.back() == '/') want.remove_suffix(1);
  if (api != want) return Validated::refused("identity_mismatch");
  // 8. By operation.
  if (operation == "capabilities" || operation == "status" || operation == "cancel") {
    if (start) return Validated::refused("invalid_request");
    return Validated::good(api);
  }
  if (operation != "start") return Validated::refused("invalid_request");
  if (!start || !identifier(start->name) || !version_text(start->version) || !digest(start->archive_sha256) ||
      !start->answers.is_object() || (start->action != "install" && start->action != "preview"))
    return Validated::refused("invalid_request");
  if (start->action == "install" && (!start->digest || !digest(*start->digest)))
    return Validated::refused("invalid_request");
  // Over plain ws the archive's address and digest arrive unauthenticated:
  // only a loopback link is trusted with them.
  if (url.scheme() == "ws" && !loopback_host(*url.host())) return Validated::refused("invalid_connection");
  return Validated::good(origin + prefix + "/docs/cookbooks/" + kit_folder() + ".zip");
}

std::string Request::kit_folder() const { return start ? start->name + "-" + start->version : std::string(); }

std::string Request::fingerprint() const {
  json::Json value = nullptr;
  if (start) {
    value = json::Json::object();
    value["name"] = start->name;
    value["version"] = start->version;
    value["archive_sha256"] = start->archive_sha256;
    value["action"] = start->action;
    value["answers"] = start->answers;
    value["digest"] = start->digest ? json::Json(*start->digest) : json::Json(nullptr);
  }
  return sha256_hex(canonical(value));
}

std::string Request::scope() const {
  json::Json value = json::Json::object();
  value["api_url"] = expected.api_url;
  value["user_id"] = expected.user_id;
  value["tenant_id"] = expected.tenant_id;
  value["device_id"] = expected.device_id;
  return sha256_hex(value.dump(-1, ' ', false, json::Json::error_handler_t::replace));
}

}  // namespace reda_vovu_zira::ws::cookbook::request
