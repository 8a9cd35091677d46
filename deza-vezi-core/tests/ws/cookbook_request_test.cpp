// The cookbook request: the strict reader, the checks against the presence
// URL in their order, and the fingerprint and scope.
#include <gtest/gtest.h>

#include "ws/cookbook/request.hpp"

namespace cookbook_request_test {

namespace json = reda_vovu_zira::json;
using reda_vovu_zira::ws::cookbook::request::Request;

// The presence URL the frames are checked against. Its device_id is percent-encoded ("%2D" is
// "-"), and "a good start" passes against the expected "dev-1", so the query is decoded before the
// comparison. acp_manageable must read exactly "true": the "manageable 1" case is refused.
const std::string kUrl = "wss://svc.example/ws?device_id=dev%2D1&acp_manageable=true";
// 64 lower-case hex characters, the length of a SHA-256 hex digest. The "upper-case digest" case
// shows that 'A' in its place is refused.
const std::string kDigest(64, 'a');

// Builds a frame that passes both the reader and validate against kUrl. Each test case then
// changes one thing in it.
json::Json frame(const std::string& op = "start") {
  json::Json f = {{"type", "cookbook_request"},
                  {"request_id", "r1"},
                  {"protocol", 1},
                  {"operation", op},
                  {"execution_id", "e1"},
                  {"expected",
                   {{"api_url", "https://svc.example/api"}, {"user_id", "u1"}, {"tenant_id", "t1"}, {"device_id", "dev-1"}}}};
  // Only a start frame carries a start block. "capabilities with start" is refused, so other
  // operations must come without one.
  if (op == "start")
    f["start"] = {{"name", "kit"},        {"version", "1.0"},       {"archive_sha256", kDigest},
                  {"action", "preview"}, {"answers", {{"a", 1}}}};
  return f;
}

// The answer for a frame: the refusal code, "read" when the reader refuses
// it, or the address it yields.
std::string outcome(const json::Json& f, const std::string& url = kUrl) {
  // The reader is strict: an unknown key, a wrong JSON type, protocol 256 or 1.0, or a short
  // positional block fails here. Values that read but are out of range fail later, in validate.
  auto r = Request::read(f);
  if (!r.ok()) return "read";
  auto v = r->validate(url);
  return v.ok() ? v.address() : v.code();
}

TEST(CookbookRequest, ChecksInTheirOrder) {
  struct Case {
    std::string what;
    std::function<void(json::Json&)> change;
    std::string url;
    std::string want;
  };
  // The order shows in "protocol first": an unreadable execution_id is also set, yet protocol 2 is
  // what is reported. The limits the cases pin are: ids of 1 to 128 bytes; versions of at most 64
  // characters, with dots and hyphens allowed but '/' and '_' refused; install needing a non-null
  // digest; and URL host comparison being case-sensitive while trailing slashes on api_url are
  // dropped.
  const std::vector<Case> cases = {
      {"a good start", [](json::Json&) {}, kUrl, "https://svc.example/docs/cookbooks/kit-1.0.zip"},
      {"protocol first", [](json::Json& f) { f["protocol"] = 2; f["execution_id"] = "a.b"; }, kUrl, "unsupported_protocol"},
      {"wrong type", [](json::Json& f) { f["type"] = "other"; }, kUrl, "unsupported_protocol"},
      {"protocol 256", [](json::Json& f) { f["protocol"] = 256; }, kUrl, "read"},
      {"protocol 1.0", [](json::Json& f) { f["protocol"] = 1.0; }, kUrl, "read"},
      {"128-byte id", [](json::Json& f) { f["execution_id"] = std::string(128, 'x'); }, kUrl, "https://svc.example/docs/cookbooks/kit-1.0.zip"},
      {"129-byte id", [](json::Json& f) { f["execution_id"] = std::string(129, 'x'); }, kUrl, "invalid_request"},
      {"empty id", [](json::Json& f) { f["execution_id"] = ""; }, kUrl, "invalid_request"},
      {"129-byte request id", [](json::Json& f) { f["request_id"] = std::string(129, 'x'); }, kUrl, "invalid_request"},
      {"version rc", [](json::Json& f) { f["start"]["version"] = "1.2.0-rc.1"; }, kUrl, "https://svc.example/docs/cookbooks/kit-1.2.0-rc.1.zip"},
      {"version slash", [](json::Json& f) { f["start"]["version"] = "1/2"; }, kUrl, "invalid_request"},
      {"version underscore", [](json::Json& f) { f["start"]["version"] = "1_2"; }, kUrl, "invalid_request"},
      {"version 65", [](json::Json& f) { f["start"]["version"] = std::string(65, '1'); }, kUrl, "invalid_request"},
      {"upper-case digest", [](json::Json& f) { f["start"]["archive_sha256"] = std::string(64, 'A'); }, kUrl, "invalid_request"},
      {"install without digest", [](json::Json& f) { f["start"]["action"] = "install"; }, kUrl, "invalid_request"},
      {"install digest null", [](json::Json& f) { f["start"]["action"] = "install"; f["start"]["digest"] = nullptr; }, kUrl, "invalid_request"},
      {"install with digest", [](json::Json& f) { f["start"]["action"] = "install"; f["start"]["digest"] = kDigest; }, kUrl, "https://svc.example/docs/cookbooks/kit-1.0.zip"},
      {"answers array", [](json::Json& f) { f["start"]["answers"] = json::Json::array(); }, kUrl, "invalid_request"},
      {"answers string", [](json::Json& f) { f["start"]["answers"] = "x"; }, kUrl, "invalid_request"},
      {"extra key in start", [](json::Json& f) { f["start"]["comment"] = "x"; }, kUrl, "read"},
      {"extra key in frame", [](json::Json& f) { f["extra"] = 1; }, kUrl, "read"},
      {"positional blocks",
       [](json::Json& f) {
         // Positional blocks are taken in field order: api_url, user_id, tenant_id, device_id. For
         // start the order is name, version, archive_sha256, action, answers, digest.
         f["expected"] = {"https://svc.example/api", "u1", "t1", "dev-1"};
         f["start"] = {"kit", "1.0", kDigest, "preview", json::Json::object(), nullptr};
       },
       kUrl, "https://svc.example/docs/cookbooks/kit-1.0.zip"},
      {"short positional block", [](json::Json& f) { f["expected"] = {"https://svc.example/api", "u1", "t1"}; }, kUrl, "read"},
      {"capabilities with start", [](json::Json& f) { f["operation"] = "capabilities"; }, kUrl, "invalid_request"},
      {"unknown operation", [](json::Json& f) { f["operation"] = "delete"; f.erase("start"); }, kUrl, "invalid_request"},
      {"user in url", [](json::Json&) {}, "wss://me@svc.example/ws?device_id=dev-1&acp_manageable=true", "invalid_connection"},
      {"not a url", [](json::Json&) {}, "not a url", "invalid_connection"},
      {"other device", [](json::Json&) {}, "wss://svc.example/ws?device_id=dev-2&acp_manageable=true", "device_not_manageable"},
      {"manageable 1", [](json::Json&) {}, "wss://svc.example/ws?device_id=dev-1&acp_manageable=1", "device_not_manageable"},
      {"https scheme", [](json::Json&) {}, "https://svc.example/ws?device_id=dev-1&acp_manageable=true", "invalid_connection"},
      {"path /ws/", [](json::Json&) {}, "wss://svc.example/ws/?device_id=dev-1&acp_manageable=true", "invalid_connection"},
      {"trailing slashes", [](json::Json& f) { f["expected"]["api_url"] = "https://svc.example/api///"; }, kUrl, "https://svc.example/docs/cookbooks/kit-1.0.zip"},
      {"upper-case host", [](json::Json& f) { f["expected"]["api_url"] = "https://SVC.example/api"; }, kUrl, "identity_mismatch"},
      {"prefix", [](json::Json& f) { f["expected"]["api_url"] = "https://svc.example/radi/api"; },
       "wss://svc.example/radi/ws?device_id=dev-1&acp_manageable=true", "https://svc.example/radi/docs/cookbooks/kit-1.0.zip"},
      {"port kept", [](json::Json& f) { f["expected"]["api_url"] = "https://svc.example:8443/api"; },
       "wss://svc.example:8443/ws?device_id=dev-1&acp_manageable=true", "https://svc.example:8443/docs/cookbooks/kit-1.0.zip"},
      {"plain ws, remote host", [](json::Json& f) { f["expected"]["api_url"] = "http://svc.example/api"; },
       "ws://svc.example/ws?device_id=dev-1&acp_manageable=true", "invalid_connection"},
      {"plain ws, loopback", [](json::Json& f) { f["expected"]["api_url"] = "http://127.0.0.1:9/api"; },
       "ws://127.0.0.1:9/ws?device_id=dev-1&acp_manageable=true", "http://127.0.0.1:9/docs/cookbooks/kit-1.0.zip"},
  };
  // Each case starts from a fresh frame, so a change never carries into the next case.
  for (const auto& c : cases) {
    json::Json f = frame();
    c.change(f);
    EXPECT_EQ(outcome(f, c.url), c.want) << c.what;
  }
  // Plain ws stays fine for the operations that carry no archive.
  json::Json st = frame("status");
  // Plain ws to a remote host is refused only when an archive is fetched. A status frame over the
  // same URL still yields its api_url.
  st["expected"]["api_url"] = "http://svc.example/api";
  EXPECT_EQ(outcome(st, "ws://svc.example/ws?device_id=dev-1&acp_manageable=true"), "http://svc.example/api");
  EXPECT_EQ(outcome(frame("capabilities")), "https://svc.example/api");
}

// Of the frame, only the start block feeds the fingerprint, and its keys are sorted first. The
// scope instead hashes the expected block as written, in its own field order.
TEST(CookbookRequest, FingerprintCoversTheStartBlockCanonically) {
  json::Json a = frame();
  // Same answers as in b, with the keys given in another order at both levels. The é and the
  // newline exercise the escaping of non-ASCII and control characters.
  a["start"]["answers"] = {{"b", {{"y", 1}, {"x", "é\n"}}}, {"a", json::Json::array({2, 1})}};
  json::Json b = frame();
  b["start"]["answers"] = {{"a", json::Json::array({2, 1})}, {"b", {{"x", "é\n"}, {"y", 1}}}};
  // A different identity leaves the fingerprint alone but changes the scope, as checked at the
  // end.
  b["expected"]["user_id"] = "someone-else";
  const auto fa = Request::read(a)->fingerprint();
  EXPECT_EQ(fa, Request::read(b)->fingerprint());
  EXPECT_EQ(fa.size(), 64u);
  // Any change inside start moves the fingerprint. That includes adding a digest field, even to a
  // preview.
  for (auto change : std::vector<std::function<void(json::Json&)>>{
           [](json::Json& f) { f["start"]["answers"]["a"][0] = 3; },
           [](json::Json& f) { f["start"]["action"] = "install"; },
           [](json::Json& f) { f["start"]["digest"] = kDigest; }}) {
    // Each change is applied to its own copy of a, so only one thing differs per check.
    json::Json c = a;
    change(c);
    EXPECT_NE(Request::read(c)->fingerprint(), fa);
  }
  // The exact text hashed.
  EXPECT_EQ(reda_vovu_zira::ws::cookbook::request::canonical(
                json::Json{{"z", "\"\\/\x01\t"}, {"a", {{"d", nullptr}, {"c", 10}}}}),
            "{\"a\":{\"c\":10,\"d\":null},\"z\":\"\\\"\\\\/\\u0001\\t\"}");
  // The scope: the identity in its own order, not sorted.
  EXPECT_EQ(Request::read(a)->scope(),
            reda_vovu_zira::ws::cookbook::request::sha256_hex(
                R"({"api_url":"https://svc.example/api","user_id":"u1","tenant_id":"t1","device_id":"dev-1"})"));
  // Only user_id differs between a and b, and that is enough to change the scope.
  EXPECT_NE(Request::read(a)->scope(), Request::read(b)->scope());
}

}  // namespace cookbook_request_test
