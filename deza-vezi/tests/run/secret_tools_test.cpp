// The built-in secret tools through the real `deza-vezi run`: "mcp" frames
// from the test service list and call them, the protected request reaches
// the loopback HTTPS destination with the value from the `op` stand-in, and
// logs.jsonl holds each call's "secret" record right before its "tool"
// record. The value itself shows up nowhere but on the destination's wire.
#include <gtest/gtest.h>

#include <cstdlib>

#include "logs.hpp"
#include "node_support.hpp"

namespace secret_tools_test {

namespace {
namespace secret_tools_e2e {

using namespace node_test;
using testkit::Service;

// The value every `op read` below prints; the end of the test searches the log file, the node's
// output, status.json and every frame for it, so it must not occur in any of them by chance.
const std::string kCanary = "tok-E2E-CANARY-51c9";

// Keys are the exact argument lines the node is expected to pass to `op`, and each maps to the
// stdout to print. Both aliases read the same value, so whichever alias a request uses would carry
// it.
json::Json op_replies() {
  json::Json replies = json::Json::object();
  replies["read --no-newline -- op://Vault/Api/token"] = {{"stdout", kCanary}};
  replies["read --no-newline -- op://Vault/Strict/token"] = {{"stdout", kCanary}};
  return replies;
}

// Two aliases share one HTTP usage: the destination's origin, GET and POST, the four routed paths
// and bearer auth from the "token" field. Only "api" gets allow_private, so "strict" aimed at the
// loopback destination is expected to be refused, which request 7 checks.
std::string secrets_config(const Service& destination) {
  // The certificate goes into a TOML literal multi-line string so its PEM lines need no escaping;
  // it lets the node verify the HTTPS destination.
  std::string usage = "[[secrets.usages]]\nkind = \"http\"\norigin = \"" + destination.base_url() +
                      "\"\nmethods = [\"GET\", \"POST\"]\npaths = [\"/ok\", \"/status/404\", \"/302\", \"/drip\"]\n"
                      "auth = { mode = \"bearer\", field = \"token\" }\nca_pem = '''\n" +
                      destination.ca_pem() + "'''\n";
  return "[[secrets]]\nalias = \"api\"\nprovider = \"one_password\"\nlocator = \"op://Vault/Api\"\nfields = [\"token\"]\n"
         "label = \"Test API\"\n\n" +
         usage + "allow_private = true\n\n" +
         "[[secrets]]\nalias = \"strict\"\nprovider = \"one_password\"\nlocator = \"op://Vault/Strict\"\n"
         "fields = [\"token\"]\n\n" +
         usage;
}

// Wraps a JSON-RPC tools/call in the "mcp" frame type; the id is what reply() later matches on.
json::Json call(int id, const std::string& tool, json::Json arguments) {
  return {{"type", "mcp"},
          {"payload",
           {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}}};
}

// The reply to request `id` on `conn`.
std::optional<json::Json> reply(Service& service, std::uint64_t conn, int id) {
  // The search starts at frame 0 every time, so it relies on each request id in the test being
  // used once (1 to 9).
  auto frame = service.wait_frame(
      [&](const testkit::Frame& f) {
        if (f.conn != conn || !f.is_action("mcp")) return false;
        auto v = f.json();
        // The -1 default keeps frames without an id, such as notifications, from matching any id
        // used here.
        return v && (*v)["payload"].value("id", -1) == id;
      },
      0, kStateLimit);
  // A timeout after kStateLimit yields nullopt, which the callers turn into an assertion failure.
  if (!frame) return std::nullopt;
  return (*frame->json())["payload"];
}

// Assumes a result whose first content item is text; every tool call below answers that way,
// errors included.
std::string text_of(const json::Json& response) { return response["result"]["content"][0]["text"].get<std::string>(); }

}  // namespace secret_tools_e2e
}  // namespace

using namespace secret_tools_e2e;

// One connection carries every call in turn; the audit order checked at the end depends on this
// sequence.
TEST(SecretToolsE2E, ListAndRequestThroughTheNode) {
  testkit::ServiceOptions tls;
  tls.tls = true;
  Service destination(tls);
  // "*" accepts any method, so the POST of request 3 reaches /ok.
  destination.route("*", "/ok", [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(200, "fine"); });
  destination.route("GET", "/status/404", [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(404, "no"); });
  destination.route("GET", "/302", [](const testkit::HttpRequest&) {
    auto r = testkit::HttpResponse::text(302, "moved");
    r.headers.push_back({"Location", "/landing"});
    return r;
  });
  // The slow body keeps the request open long enough for the cancellation of request 8 to arrive
  // mid-transfer.
  destination.route("GET", "/drip", [](const testkit::HttpRequest&) {
    auto r = testkit::HttpResponse::text(200, std::string(5000, 'd'));
    r.drip_every = 20ms;
    return r;
  });

  OpOnPath op(op_replies());
  Service service;
  Profile profile(service, secrets_config(destination));
  // A stored token and stamp let the node connect; the first ping shows the link is serving.
  profile.store_token("test-token", "stamp-1");
  Node node(profile);
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  ASSERT_TRUE(service.wait_action(conn->id, "ping", 0, kStateLimit)) << node.log();
  const auto id = conn->id;

  // tools/list offers the three built-in tools.
  service.send_json(id, {{"type", "mcp"}, {"payload", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}}});
  auto listed = reply(service, id, 1);
  ASSERT_TRUE(listed) << node.log();
  std::vector<std::string> names;
  for (const auto& t : (*listed)["result"]["tools"]) names.push_back(t["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"secrets_list", "secret_http_request", "secret_browser"}));

  // secrets_list: the listing, never a value or a certificate.
  service.send_json(id, call(2, "secrets_list", json::Json::object()));
  auto list = reply(service, id, 2);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"]["isError"], false);
  auto listing = json::Json::parse(text_of(*list));
  // Aliases are listed in configuration order, so "api" comes first.
  ASSERT_EQ(listing["aliases"].size(), 2u);
  EXPECT_EQ(listing["aliases"][0]["alias"], "api");
  EXPECT_EQ(listing["aliases"][0]["label"], "Test API");
  EXPECT_EQ(listing["aliases"][0]["usages"][0]["origin"], destination.base_url());
  EXPECT_EQ(listing["usage"],
            "Use secret://<alias>/<field> only with its configured executor, destination and operation. "
            "secret_http_request returns numeric HTTP status only.");
  // The listing shows origins but must carry neither the ca_pem field nor any certificate text.
  EXPECT_EQ(text_of(*list).find("ca_pem"), std::string::npos);
  EXPECT_EQ(text_of(*list).find("BEGIN CERTIFICATE"), std::string::npos);

  const std::string base = destination.base_url();
  auto request = [&](int rid, const std::string& path, std::string reference = "secret://api/token") {
    service.send_json(id, call(rid, "secret_http_request", {{"reference", reference}, {"url", base + path}}));
    return reply(service, id, rid);
  };

  // One request sent, with the value as the bearer credential; only status and success back.
  service.send_json(id, call(3, "secret_http_request",
                             {{"reference", "secret://api/token"}, {"url", base + "/ok"}, {"method", "POST"}, {"body", "hi"}}));
  auto ok = reply(service, id, 3);
  ASSERT_TRUE(ok) << node.log();
  // Only status and success come back; the body "fine" never reaches the caller.
  EXPECT_EQ((*ok)["result"], json::Json::parse(R"({"content":[{"type":"text","text":"{\"status\":200,\"success\":true}"}],"isError":false})"));
  auto seen = destination.wait_http([](const testkit::HttpRequest& r) { return r.path == "/ok"; });
  ASSERT_TRUE(seen);
  // The destination sees the value as the bearer credential, the only place it may appear.
  EXPECT_EQ(seen->header("authorization"), "Bearer " + kCanary);
  EXPECT_EQ(seen->body, "hi");

  auto not_found = request(4, "/status/404");
  ASSERT_TRUE(not_found);
  EXPECT_EQ(text_of(*not_found), R"({"status":404,"success":false})");
  // A 404 completes the request, yet it is reported with success false and isError true, and
  // audited as unsuccessful_status.
  EXPECT_EQ((*not_found)["result"]["isError"], true);

  auto redirect = request(5, "/302");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(text_of(*redirect), "redirect responses are not permitted for secret requests");
  EXPECT_EQ((*redirect)["result"]["isError"], true);

  service.send_json(id, call(6, "secret_http_request", {{"reference", "secret://api/token"}}));
  auto undecodable = reply(service, id, 6);
  ASSERT_TRUE(undecodable);
  // Without a url the arguments do not decode, and the expected records show no "secret" record
  // for this call.
  EXPECT_EQ(text_of(*undecodable), "invalid authenticated HTTP request");

  const std::size_t reads_before = node_test::count_of(op.calls(), "\"read\"");
  auto strict = request(7, "/ok", "secret://strict/token");
  ASSERT_TRUE(strict);
  EXPECT_EQ(text_of(*strict), "private or special HTTP destinations require an explicit local grant");
  // The grant check comes before the read: the count of `op` read calls stays the same.
  EXPECT_EQ(node_test::count_of(op.calls(), "\"read\""), reads_before) << "no value was read";

  // A cancelled call: "cancelled" audited, no "tool" record, the connection closed.
  service.send_json(id, call(8, "secret_http_request", {{"reference", "secret://api/token"}, {"url", base + "/drip"}}));
  // Waiting for /drip to arrive makes sure the cancellation hits a request in flight; the
  // destination's connection count falling to 0 shows the node dropped it.
  ASSERT_TRUE(destination.wait_http([](const testkit::HttpRequest& r) { return r.path == "/drip"; }));
  service.send_json(id, {{"type", "mcp"},
                         {"payload", {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 8}}}}}});
  EXPECT_TRUE(eventually([&] { return destination.open_connections() == 0; }));

  service.send_json(id, call(9, "secret_browser", {{"reference", "secret://api/token"}}));
  auto browser = reply(service, id, 9);
  ASSERT_TRUE(browser);
  // The browser tool is refused, yet it still writes a denied_or_failed "secret" record before its
  // "tool" record.
  EXPECT_EQ(text_of(*browser), "browser secret use is not allowed by local policy");

  // The records, in order: each "secret" record directly before its call's "tool" record.
  auto records = [&] {
    std::vector<std::string> seq;
    // Reads at most the last 100 records and keeps only "secret" and "tool" kinds; a tool record
    // without "error" appears as "ok".
    for (const auto& r : reda_vovu_zira::logs::recent(reda_vovu_zira::host::Paths(profile.dir()), 100)) {
      const auto& e = r["entry"];
      if (r["kind"] == "secret")
        seq.push_back("secret " + e["reference"].get<std::string>() + " " + e["result"].get<std::string>());
      if (r["kind"] == "tool") seq.push_back("tool " + e["tool"].get<std::string>() + " " + e.value("error", "ok"));
    }
    return seq;
  };
  // 13 is the length of the expected list; logging may lag behind the replies, hence the polling.
  // The cancelled call has no "tool" record, and the undecodable call has no "secret" record.
  ASSERT_TRUE(eventually([&] { return records().size() >= 13; })) << node.log();
  const std::vector<std::string> seq = records();
  const std::vector<std::string> expected = {
      "tool secrets_list ok",
      "secret secret://api/token success",
      "tool secret_http_request ok",
      "secret secret://api/token unsuccessful_status",
      "tool secret_http_request operation returned an unsuccessful status",
      "secret secret://api/token denied_or_failed",
      "tool secret_http_request redirect responses are not permitted for secret requests",
      "tool secret_http_request invalid authenticated HTTP request",
      "secret secret://strict/token denied_or_failed",
      "tool secret_http_request private or special HTTP destinations require an explicit local grant",
      "secret secret://api/token cancelled",
      "secret secret://api/token denied_or_failed",
      "tool secret_browser browser secret use is not allowed by local policy",
  };
  EXPECT_EQ(seq, expected);
  for (const auto& r : destination.http_requests()) EXPECT_NE(r.path, "/landing") << "a redirect is never followed";

  // The status checks below read the file after exit, so the final background writes must have
  // been flushed by then.
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
  // Status writes run in the background; none is lost when the node ends.
  auto last = profile.status();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["last_tool"], "secret_browser");
  EXPECT_EQ((*last)["running"], false);
  EXPECT_EQ((*last)["ws"], "closed");

  // The value never left the node but on the destination's wire.
  EXPECT_EQ(testkit::read_file(profile / "logs.jsonl").find(kCanary), std::string::npos);
  EXPECT_EQ(node.log().find(kCanary), std::string::npos);
  EXPECT_EQ(testkit::read_file(profile / "status.json").find(kCanary), std::string::npos);
  for (const auto& f : service.frames()) EXPECT_EQ(f.data.find(kCanary), std::string::npos);
}

}  // namespace secret_tools_test
