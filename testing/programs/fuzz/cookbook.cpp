// The "cookbook_request" frame and the execution's receipt file, one input
// read as both. A request that reads is written back (object and positional
// form) and reads again to the same request with the same fingerprint and
// scope, however its answers' keys are ordered; a request the checks pass
// yields the address its own API address implies and an execution
// directory one level under its scope; a refused frame gets the reader's
// error. A receipt that reads is the file's JSON value (or, once stale,
// the same marked "uncertain"), is written back and reads again to the same
// value; any other file gets "receipt_unavailable".
#include <string>

#include "check.hpp"
#include "json.hpp"
#include "ws/cookbook/request.hpp"
#include "ws/cookbook/store.hpp"

namespace json = reda_vovu_zira::json;
namespace request = reda_vovu_zira::ws::cookbook::request;
namespace store = reda_vovu_zira::ws::cookbook::store;
using request::Request;

namespace {

json::Json identity_of(const request::Identity& id, bool positional) {
  if (positional) return json::Json::array({id.api_url, id.user_id, id.tenant_id, id.device_id});
  return {{"api_url", id.api_url}, {"user_id", id.user_id}, {"tenant_id", id.tenant_id}, {"device_id", id.device_id}};
}

json::Json start_of(const request::Start& s, bool positional, const json::Json& answers) {
  const json::Json digest = s.digest ? json::Json(*s.digest) : json::Json(nullptr);
  if (positional) return json::Json::array({s.name, s.version, s.archive_sha256, s.action, answers, digest});
  json::Json o = {{"name", s.name}, {"version", s.version}, {"archive_sha256", s.archive_sha256}, {"action", s.action},
                  {"answers", answers}};
  if (s.digest) o["digest"] = digest;
  return o;
}

// The object's members in reverse order, at every level.
json::Json reversed(const json::Json& v) {
  if (v.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& e : v) out.push_back(reversed(e));
    return out;
  }
  if (!v.is_object()) return v;
  json::Json out = json::Json::object();
  for (auto it = v.rbegin(); it != v.rend(); ++it) out[it.key()] = reversed(it.value());
  return out;
}

json::Json frame_of(const Request& r, bool positional, bool reorder) {
  json::Json f = {{"type", r.type},
                  {"request_id", r.request_id},
                  {"protocol", r.protocol},
                  {"operation", r.operation},
                  {"execution_id", r.execution_id},
                  {"expected", identity_of(r.expected, positional)}};
  if (r.start) f["start"] = start_of(*r.start, positional, reorder ? reversed(r.start->answers) : r.start->answers);
  return f;
}

bool same(const Request& a, const Request& b) {
  const bool starts = a.start.has_value() == b.start.has_value() &&
                      (!a.start || (a.start->name == b.start->name && a.start->version == b.start->version &&
                                    a.start->archive_sha256 == b.start->archive_sha256 &&
                                    a.start->action == b.start->action && a.start->answers == b.start->answers &&
                                    a.start->digest == b.start->digest));
  return starts && a.type == b.type && a.request_id == b.request_id && a.protocol == b.protocol &&
         a.operation == b.operation && a.execution_id == b.execution_id && a.expected.api_url == b.expected.api_url &&
         a.expected.user_id == b.expected.user_id && a.expected.tenant_id == b.expected.tenant_id &&
         a.expected.device_id == b.expected.device_id;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// The presence URL a service at the request's own API address would give,
// when that address ends with "/api".
std::optional<std::string> presence_url_for(const Request& r) {
  std::string_view api = r.expected.api_url;
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  if (!api.ends_with("/api")) return std::nullopt;
  api.remove_suffix(4);
  std::string url;
  if (api.starts_with("https://")) url = "wss://" + std::string(api.substr(8));
  else if (api.starts_with("http://")) url = "ws://" + std::string(api.substr(7));
  else return std::nullopt;
  return url + "/ws?device_id=" + percent_encoded(r.expected.device_id) + "&acp_manageable=true";
}

void check_validated(const Request& r, std::string_view presence_url) {
  const request::Validated v = r.validate(presence_url);
  if (!v.ok()) {
    FUZZ_CHECK(!v.code().empty());
    return;
  }
  FUZZ_CHECK(request::identifier(r.request_id) && request::identifier(r.execution_id));
  std::string_view want = r.expected.api_url;
  while (!want.empty() && want.back() == '/') want.remove_suffix(1);
  if (r.operation != "start") {
    FUZZ_CHECK(!r.start && v.address() == want);
    return;
  }
  FUZZ_CHECK(r.start && want.ends_with("/api"));
  want.remove_suffix(4);
  FUZZ_CHECK(v.address() == std::string(want) + "/docs/cookbooks/" + r.kit_folder() + ".zip");
  FUZZ_CHECK(r.kit_folder().find('/') == std::string::npos);
  // The execution's directory: one level under the scope's, under the root.
  const std::filesystem::path root = "/cookbooks";
  const std::filesystem::path dir = store::path(root, r);
  FUZZ_CHECK(dir.parent_path().parent_path() == root && dir.filename() == r.execution_id);
}

void check_request(std::string_view text) {
  const auto strict = json::parse(text, json::ParseOptions{true});
  if (!strict.ok()) FUZZ_CHECK(!strict.error().empty());
  const auto frame = json::read(text);
  if (!frame) return;
  auto read = Request::read(*frame);
  if (!read.ok()) {
    FUZZ_CHECK(!read.error().empty());
    return;
  }
  const Request& r = *read;
  const std::string fingerprint = r.fingerprint();
  const std::string scope = r.scope();
  FUZZ_CHECK(request::digest(fingerprint) && request::digest(scope));
  for (const bool positional : {false, true}) {
    for (const bool reorder : {false, true}) {
      auto again = Request::read(json::read(json::compact(frame_of(r, positional, reorder))).value());
      FUZZ_CHECK(again.ok());
      if (!reorder) FUZZ_CHECK(same(*again, r));
      FUZZ_CHECK(again->fingerprint() == fingerprint && again->scope() == scope);
    }
  }
  if (r.start) {
    const std::string text_of_answers = request::canonical(r.start->answers);
    auto back = json::read(text_of_answers);
    FUZZ_CHECK(back && request::canonical(*back) == text_of_answers);
  }
  check_validated(r, "wss://svc.example/ws?device_id=dev-1&acp_manageable=true");
  check_validated(r, "ws://127.0.0.1:9/radi/ws?device_id=dev-1&acp_manageable=true");
  if (const auto url = presence_url_for(r)) check_validated(r, *url);
}

void check_receipt(std::string_view text) {
  const std::filesystem::path dir = fuzz::scratch_dir() / "execution";
  std::filesystem::create_directory(dir);
  const std::filesystem::path file = dir / "receipt.json";
  fuzz::write_file(file, text);
  const auto parsed = json::parse(text);
  store::Limits never_stale;
  never_stale.stale = std::chrono::milliseconds::max();
  auto read = store::read(dir, never_stale);
  if (!parsed.ok()) {
    FUZZ_CHECK(!read.ok() && read.error() == "receipt_unavailable");
    return;
  }
  FUZZ_CHECK(read.ok() && read.value() == *parsed);

  // Stale at once: a live state reads as "uncertain", anything else as it is.
  store::Limits stale_now;
  stale_now.stale = std::chrono::milliseconds(0);
  auto stale = store::read(dir, stale_now);
  FUZZ_CHECK(stale.ok());
  json::Json want = *parsed;
  if (want.is_object() && want.contains("state") &&
      (want["state"] == "running" || want["state"] == "preparing")) {
    want["state"] = "uncertain";
    want["error"] = "process_interrupted";
  }
  FUZZ_CHECK(stale.value() == want);

  FUZZ_CHECK(store::write(file, read.value()).ok());
  auto again = store::read(dir, never_stale);
  FUZZ_CHECK(again.ok() && again.value() == read.value());

  auto failed = store::fail(dir, read.value(), "kit_failed");
  FUZZ_CHECK(failed.ok());
  FUZZ_CHECK(failed.value().is_object() && failed.value()["state"] == "failed" &&
             failed.value()["error"] == "kit_failed");
  auto after = store::read(dir, stale_now);
  FUZZ_CHECK(after.ok() && after.value() == failed.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check_request(text);
  check_receipt(text);
  return 0;
}
