// A protected browser login through the real `deza-vezi run`: the service's
// "secret_browser" calls drive the real driver and Chromium against the
// loopback login site. While the session is open ordinary local tools are
// refused and only the built-in tools are listed; closing it, or editing the
// alias in config.toml, gives them back. The value reaches the site's form
// and nothing else: no frame, argument, environment or log line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "host/paths.hpp"
#include "node_support.hpp"

namespace browser_node_test {

namespace {
namespace browser_e2e {

using namespace node_test;
using testkit::Service;

// A distinctive value the fake `op` returns for the pass field; the test searches for it in the
// site's requests, the driver's process, every frame and both logs.
const std::string kCanary = "pw-E2E-CANARY-8d21";
// The reference every secret_browser call names; its alias "site" and field "pass" match the
// [[secrets]] entry and its browser usage in config().
const std::string kRef = "secret://site/pass";

// The login site as a program of its own (testing/browser/site.mjs).
class Site {
 public:
  // Starts site.mjs with its own temp dir and waits for site.json, which supplies the port, CA and
  // SPKI; the parse runs even if the wait failed.
  Site() {
    const std::string script = (testkit::source_dir() / "testing/browser/site.mjs").string();
    pid_ = testkit::spawn_logged({"/usr/bin/env", "node", script, dir_.path().string()}, environment(), dir_ / "site.log");
    EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "site.json"); })) << "the site did not start";
    info_ = json::Json::parse(testkit::read_file(dir_ / "site.json"));
  }
  // Only a spawned site (pid above zero) is terminated and then reaped, so no zombie outlives the
  // test.
  ~Site() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Copying is deleted so that exactly one destructor kills and reaps the pid.
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  std::string origin() const { return "https://localhost:" + std::to_string(info_["port"].get<int>()); }
  std::string ca_pem() const { return info_["ca_pem"]; }
  std::string spki() const { return info_["spki"]; }
  // The site's record of what it received; before the file exists this is an empty string, so a
  // find() on it gives npos instead of throwing.
  std::string requests() const {
    try {
      return testkit::read_file(dir_ / "requests.jsonl");
    } catch (...) {
      return {};
    }
  }

  // The site inherits the test's whole environment, read from `environ`.
  static std::vector<std::string> environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
  }

 private:
  testkit::TempDir dir_;
  pid_t pid_ = -1;
  json::Json info_;
};

// The fake `op` answers by its exact argument string, so these keys must match the node's read
// command word for word: "alice" for user, the canary for pass.
json::Json op_replies() {
  json::Json replies = json::Json::object();
  replies["read --no-newline -- op://Vault/Site/user"] = {{"stdout", "alice"}};
  replies["read --no-newline -- op://Vault/Site/pass"] = {{"stdout", kCanary}};
  return replies;
}

// Two servers: "browser" carries protected_browser with the driver module and the site
// certificate's SPKI pin, and "plain" runs the fake server that supplies the ordinary tool. Only
// `label` varies between calls; passing a new one is the alias edit that ends an open session.
std::string config(const Site& site, const std::string& label) {
  const std::string module = (testkit::source_dir() / "testing/browser/playwright.cjs").string();
  const std::string fake = (testkit::source_dir() / "testing/mcp/fake-server.mjs").string();
  return "[[mcp_servers]]\nid = \"browser\"\nname = \"Browser\"\ncommand = \"node\"\nenabled = true\n"
         "protected_browser = { playwright_module = \"" + module + "\", headless = true, certificate_spki = [\"" +
         site.spki() + "\"] }\n\n"
         "[[mcp_servers]]\nid = \"plain\"\nname = \"Plain\"\ncommand = \"node\"\nargs = [\"" + fake +
         "\"]\nenabled = true\n\n"
         "[[secrets]]\nalias = \"site\"\nprovider = \"one_password\"\nlocator = \"op://Vault/Site\"\n"
         "fields = [\"user\", \"pass\"]\nlabel = \"" + label + "\"\n\n"
         "[[secrets.usages]]\nkind = \"browser\"\nserver = \"browser\"\nfield = \"pass\"\norigin = \"" + site.origin() +
         "\"\npage_url = \"" + site.origin() + "/v/ok/login\"\nsubmit_url = \"" + site.origin() +
         "/v/ok/submit\"\nform_selector = \"#login\"\n"
         "bindings = [{ field = \"user\", selector = \"#user\" }, { field = \"pass\", selector = \"#pass\" }]\n"
         "actions = [{ name = \"go\", selector = \"#go\" }]\nallow_private = true\nca_pem = '''\n" + site.ca_pem() + "'''\n";
}

// Wraps a JSON-RPC tools/call in the service's "mcp" frame.
json::Json call(int id, const std::string& tool, json::Json arguments) {
  return {{"type", "mcp"},
          {"payload",
           {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}}};
}

// Searches every frame from index 0 for an mcp frame on this connection whose payload id matches;
// ids never repeat because the test's counter only grows, so an old frame cannot match a new
// request. Gives nullopt after `wait`.
std::optional<json::Json> reply(Service& service, std::uint64_t conn, int id, std::chrono::milliseconds wait = 90s) {
  auto frame = service.wait_frame(
      [&](const testkit::Frame& f) {
        if (f.conn != conn || !f.is_action("mcp")) return false;
        auto v = f.json();
        return v && (*v)["payload"].value("id", -1) == id;
      },
      0, wait);
  if (!frame) return std::nullopt;
  return (*frame->json())["payload"];
}

// The first content item's text; a response without that shape throws here.
std::string text_of(const json::Json& response) { return response["result"]["content"][0]["text"].get<std::string>(); }

std::vector<std::string> tool_names(const json::Json& response) {
  std::vector<std::string> names;
  for (const auto& t : response["result"]["tools"]) names.push_back(t["name"].get<std::string>());
  return names;
}

// The driver's process among the node's children: its command line and environment.
std::optional<std::pair<std::string, std::string>> driver_process(pid_t node) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat, cmdline, environ_text;
    try {
      stat = testkit::read_file(e.path() / "stat");
      cmdline = testkit::read_file(e.path() / "cmdline");
      environ_text = testkit::read_file(e.path() / "environ");
    } catch (...) {
      continue;
    }
    // The process name in stat sits in parentheses and may itself hold spaces or ')', so state and
    // parent pid are read after the last ')'.
    const auto paren = stat.rfind(')');
    long ppid = 0;
    char state = 0;
    if (paren == std::string::npos || std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == node && cmdline.find("radi-protected-browser") != std::string::npos) return std::make_pair(cmdline, environ_text);
  }
  return std::nullopt;
}

}  // namespace browser_e2e
}  // namespace

using namespace browser_e2e;

TEST(ProtectedBrowserE2E, LoginActionCloseAndAliasEdit) {
  Site site;
  OpOnPath op(op_replies());
  Service service;
  Profile profile(service, config(site, "Site"));
  profile.store_token("test-token", "stamp-1");
  // Chromium's first start on a busy machine may take longer than a driver
  // call's usual bound.
  Node node(profile, {"DEZA_VEZI_TOKEN=test-token", "DEZA_VEZI_TEST_BROWSER_CALL_MS=180000"});
  auto conn = service.wait_connection(0, kStateLimit);
  ASSERT_TRUE(conn) << node.log();
  ASSERT_TRUE(service.wait_action(conn->id, "ping", 0, kStateLimit)) << node.log();
  const auto id = conn->id;
  // One counter shared by ask and list, so every request carries a fresh id.
  int next = 1;
  auto ask = [&](const std::string& tool, json::Json arguments) {
    const int n = next++;
    service.send_json(id, call(n, tool, std::move(arguments)));
    return reply(service, id, n);
  };
  auto list = [&] {
    const int n = next++;
    service.send_json(id, {{"type", "mcp"}, {"payload", {{"jsonrpc", "2.0"}, {"id", n}, {"method", "tools/list"}}}});
    return reply(service, id, n);
  };
  // Order matters: the listing during the session is compared to this vector element by element.
  const std::vector<std::string> builtins = {"secrets_list", "secret_http_request", "secret_browser"};

  // The local tool is there before the login.
  std::optional<json::Json> before;
  // Retried until the listing holds more than the three built-ins, that is, until the plain
  // server's tools are in.
  ASSERT_TRUE(eventually([&] {
    before = list();
    return before && tool_names(*before).size() > builtins.size();
  })) << node.log();
  auto recorded = ask("record", json::Json::object());
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["result"]["isError"], false) << recorded->dump();

  auto login = ask("secret_browser", {{"reference", kRef}});
  ASSERT_TRUE(login) << node.log();
  ASSERT_EQ(text_of(*login), R"({"submitted":true,"status":200})") << node.log();
  EXPECT_EQ((*login)["result"]["isError"], false);
  // The site's requests are the one place the value must appear.
  EXPECT_NE(site.requests().find(kCanary), std::string::npos) << "the form posted the value";

  // While open: ordinary calls are refused and only the built-ins are listed
  // (a listing also forgets the local tools' routes until the next one).
  auto refused = ask("record", json::Json::object());
  ASSERT_TRUE(refused);
  EXPECT_EQ(text_of(*refused), "a protected browser session is active");
  EXPECT_EQ((*refused)["result"]["isError"], true);
  auto during = list();
  ASSERT_TRUE(during);
  EXPECT_EQ(tool_names(*during), builtins);
  // A second login is refused while the first session is open.
  auto second = ask("secret_browser", {{"reference", kRef}});
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second), "close the active protected browser session before logging in");

  auto status = ask("secret_browser", {{"reference", kRef}, {"operation", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ(text_of(*status), R"({"active":true,"submitted":true})");
  auto action = ask("secret_browser", {{"reference", kRef}, {"operation", "action"}, {"action", "go"}});
  ASSERT_TRUE(action);
  EXPECT_EQ(text_of(*action), R"({"performed":true})");
  EXPECT_NE(site.requests().find("/v/ok/done"), std::string::npos);

  // The driver carries no token and no value in its arguments or environment.
  auto driver = driver_process(node.pid());
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->first.find(kCanary), std::string::npos);
  EXPECT_EQ(driver->second.find(kCanary), std::string::npos);
  EXPECT_EQ(driver->second.find("DEZA_VEZI_TOKEN="), std::string::npos);

  // Close is given as the object {"close": null} rather than as a string.
  auto closed = ask("secret_browser", {{"reference", kRef}, {"operation", {{"close", nullptr}}}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(text_of(*closed), R"({"closed":true})");
  // Listing again after close restores the local tools and the routes the earlier listing dropped,
  // so the next "record" call succeeds.
  auto relisted = list();
  ASSERT_TRUE(relisted);
  EXPECT_GT(tool_names(*relisted).size(), builtins.size());
  auto after = ask("record", json::Json::object());
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["result"]["isError"], false) << after->dump();

  // A new login, then an edit of the alias: the next reconciliation ends the session.
  auto again = ask("secret_browser", {{"reference", kRef}});
  ASSERT_TRUE(again);
  ASSERT_EQ(text_of(*again), R"({"submitted":true,"status":200})") << node.log();
  // Only the label changes; once the node reconciles the edited alias, its session ends.
  profile.replace_config(config(site, "Site, edited"), std::time(nullptr) + 10);
  EXPECT_TRUE(eventually([&] {
    auto ended = ask("secret_browser", {{"reference", kRef}, {"operation", "status"}});
    return ended && text_of(*ended) == "no protected session for this reference";
  })) << node.log();
  // The listing comes first because a listing made during the session dropped the local tools'
  // routes; only after a fresh one can "record" succeed.
  EXPECT_TRUE(eventually([&] {
    auto listed = list();
    if (!listed || tool_names(*listed).size() <= builtins.size()) return false;
    auto open = ask("record", json::Json::object());
    return open && (*open)["result"]["isError"] == false;
  })) << node.log();

  // Nowhere but on the site's wire.
  for (const auto& f : service.frames()) EXPECT_EQ(f.data.find(kCanary), std::string::npos);
  EXPECT_EQ(node.log().find(kCanary), std::string::npos);
  // The node's log file under the profile, beside the log captured from its output.
  EXPECT_EQ(testkit::read_file(reda_vovu_zira::host::Paths(profile.dir()).logs_path()).find(kCanary), std::string::npos);

  // A clean SIGTERM shutdown must exit with status 0.
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

}  // namespace browser_node_test
