// `secrets browser` through the program with the real protected browser
// driver: a login that fails is reported after the session and the servers
// are gone, no action is attempted, nothing is printed on standard output,
// and no process of the run is left behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "secrets/support.hpp"
#include "testkit/service.hpp"

namespace secrets_browser_test {

using edit_test::Profile;
using secrets_support::OpTool;
using secrets_support::run_in;

// The processes of this user whose environment holds `entry`.
std::vector<pid_t> carrying(const std::string& entry) {
  // Returns an empty list when /proc cannot be opened.
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* d = ::readdir(proc)) {
    // Non-numeric entries such as "." or "self" give 0 from atoi and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(d->d_name));
    if (pid <= 0) continue;
    std::string env;
    try {
      // A process may end, or deny access, between listing and reading. Either case throws and is
      // skipped.
      env = testkit::read_file(std::string("/proc/") + d->d_name + "/environ");
    } catch (...) {
      continue;
    }
    std::size_t at = 0;
    // The environ file holds NUL-separated entries. An entry matches only when it equals `entry`
    // exactly, not when it merely contains it.
    while (at < env.size()) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, entry) == 0) out.push_back(pid);
      at = end + 1;
    }
  }
  ::closedir(proc);
  return out;
}

// The loopback login site of the browser tests (testing/browser/site.mjs), run until destroyed.
class LoginSite {
 public:
  // Starts the site script with the temporary directory as its argument and this process's
  // environment, logging to site.log.
  LoginSite() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    pid_ = testkit::spawn_logged({"/usr/bin/env", "node", (testkit::source_dir() / "testing/browser/site.mjs").string(),
                                  dir_.path().string()},
                                 env, dir_.path() / "site.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The site writes site.json once it is ready, and the constructor waits up to 30 seconds for
    // it. The extra 20 ms before parsing covers a file that exists but is not fully written.
    while (!std::filesystem::exists(dir_.path() / "site.json") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    info_ = nlohmann::json::parse(testkit::read_file(dir_.path() / "site.json"));
  }
  // SIGTERM and a blocking reap, so the site process does not outlive the test.
  ~LoginSite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Copying is removed because two copies would signal and reap the same pid.
  LoginSite(const LoginSite&) = delete;
  LoginSite& operator=(const LoginSite&) = delete;

  // The port, CA certificate and key pin all come from site.json. The origin uses localhost over
  // HTTPS.
  std::string origin() const { return "https://localhost:" + std::to_string(info_["port"].get<int>()); }
  std::string ca_pem() const { return info_["ca_pem"]; }
  std::string spki() const { return info_["spki"]; }
  // Returns an empty string until the site has logged a request.
  std::string requests() const {
    std::error_code ec;
    auto file = dir_.path() / "requests.jsonl";
    return std::filesystem::exists(file, ec) ? testkit::read_file(file) : "";
  }

 private:
  testkit::TempDir dir_;
  pid_t pid_ = -1;
  nlohmann::json info_;
};

// Chromium through the real driver: the login, then the action, whose
// result is the one line printed.
TEST(SecretsBrowser, LoginThenActionPrintsTheActionsResult) {
  // Skipped rather than failed when the browser binary is missing.
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  LoginSite site;
  OpTool op;
  // The fake op tool answers only these two reads, one per field of the secret.
  op.answer({{"read --no-newline -- op://Vault/Site/user", {{"stdout", "alice"}}},
             {"read --no-newline -- op://Vault/Site/pass", {{"stdout", "pw-canary-77"}}}});
  // An environment entry unique to this test process. It goes into the browser server's env, so
  // carrying(marker) finds any process launched for the run that is still alive.
  const std::string marker = "DV_SECRETS_BROWSER_OK=" + std::to_string(::getpid());
  const std::string module = (testkit::source_dir() / "testing/browser/playwright.cjs").string();
  Profile p;
  // The server pins the site's key through certificate_spki. The usage grants only the pass field
  // for browser use on this origin, binds both fields to form selectors and allows one action, go.
  p.write("[[mcp_servers]]\nid = \"browser\"\nname = \"Browser\"\ncommand = \"node\"\nenabled = true\n"
          "env = { DV_SECRETS_BROWSER_OK = \"" + marker.substr(marker.find('=') + 1) + "\" }\n"
          "protected_browser = { playwright_module = \"" + module + "\", headless = true, certificate_spki = [\"" +
          site.spki() + "\"] }\n\n"
          "[[secrets]]\nalias = \"site\"\nprovider = \"one_password\"\nlocator = \"op://Vault/Site\"\n"
          "fields = [\"user\", \"pass\"]\n\n"
          "[[secrets.usages]]\nkind = \"browser\"\nserver = \"browser\"\nfield = \"pass\"\norigin = \"" +
          site.origin() + "\"\npage_url = \"" + site.origin() + "/v/ok/login\"\nsubmit_url = \"" + site.origin() +
          "/v/ok/submit\"\nform_selector = \"#login\"\n"
          "bindings = [{ field = \"user\", selector = \"#user\" }, { field = \"pass\", selector = \"#pass\" }]\n"
          "actions = [{ name = \"go\", selector = \"#go\" }]\nallow_private = true\nca_pem = '''\n" +
          site.ca_pem() + "'''\n");
  // The test build, so that Chromium's first start on a busy machine gets
  // more than a driver call's usual bound.
  auto env = op.env();
  // 180000 ms raises the driver call bound in the test build only.
  env.push_back("DEZA_VEZI_TEST_BROWSER_CALL_MS=180000");
  // The test build is expected next to the main program binary.
  const std::string test_build = (std::filesystem::path(testkit::program_path()).parent_path() / "deza-vezi-test").string();
  auto r = run_in(p, {"secrets", "browser", "secret://site/pass", "--action", "go"}, env, "", test_build);
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard output holds just the action's result line.
  EXPECT_EQ(r.out, "{\"performed\":true}\n");
  // The password never appears on standard error, yet the site's request log must contain it.
  EXPECT_EQ(r.err.find("pw-canary-77"), std::string::npos);
  EXPECT_NE(site.requests().find("pw-canary-77"), std::string::npos) << "the value did not reach the form";
  EXPECT_TRUE(carrying(marker).empty()) << "a process of the run is still alive";
  const std::string log = testkit::read_file(p.dir() / "logs.jsonl");
  // The run is also recorded in the profile's log as a browser_action event.
  EXPECT_NE(log.find("\"browser_action\""), std::string::npos) << log;
}

TEST(SecretsBrowser, FailedLoginAttemptsNoActionAndLeavesNothingRunning) {
  testkit::ServiceOptions options;
  options.tls = true;
  // A TLS test service stands in for the site. Its /login route answers 404, so the preflight's
  // required successful HTTPS response never comes.
  testkit::Service site(std::move(options));
  site.route("*", "/login", [](const testkit::HttpRequest&) { return testkit::HttpResponse::text(404, "gone"); });

  OpTool op;
  op.answer({{"read --no-newline -- op://Vault/Site/user", {{"stdout", "alice"}}},
             {"read --no-newline -- op://Vault/Site/pass", {{"stdout", "pw-canary-51"}}}});
  // The marker includes the pid and the service's URL, so concurrent runs of this test do not see
  // each other's processes.
  const std::string marker = "DV_SECRETS_BROWSER_MARK=" + std::to_string(::getpid()) + "-" + site.base_url();
  const std::string module = (testkit::source_dir() / "testing/browser/playwright.cjs").string();
  Profile p;
  // certificate_spki is empty here, and trust comes only from the service's CA in ca_pem.
  p.write("[[mcp_servers]]\nid = \"browser\"\nname = \"Browser\"\ncommand = \"node\"\nenabled = true\n"
          "env = { " + marker.substr(0, marker.find('=')) + " = \"" + marker.substr(marker.find('=') + 1) + "\" }\n"
          "protected_browser = { playwright_module = \"" + module + "\", headless = true, certificate_spki = [] }\n\n"
          "[[secrets]]\nalias = \"site\"\nprovider = \"one_password\"\nlocator = \"op://Vault/Site\"\n"
          "fields = [\"user\", \"pass\"]\n\n"
          "[[secrets.usages]]\nkind = \"browser\"\nserver = \"browser\"\nfield = \"pass\"\norigin = \"" +
          site.base_url() + "\"\npage_url = \"" + site.base_url() + "/login\"\nsubmit_url = \"" + site.base_url() +
          "/submit\"\nform_selector = \"#login\"\n"
          "bindings = [{ field = \"user\", selector = \"#user\" }, { field = \"pass\", selector = \"#pass\" }]\n"
          "actions = [{ name = \"go\", selector = \"#go\" }]\nallow_private = true\nca_pem = '''\n" + site.ca_pem() +
          "'''\n");

  auto r = run_in(p, {"secrets", "browser", "secret://site/pass", "--action", "go"}, op.env());
  // A failed login exits 1 and prints nothing on standard output.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Diagnostics of the servers may come first; the failure is the last line.
  EXPECT_TRUE(r.err.ends_with("\nerror: browser destination preflight requires a successful HTTPS response\n")) << r.err;
  // The password read from the op tool must not leak into the error output.
  EXPECT_EQ(r.err.find("pw-canary-51"), std::string::npos);
  EXPECT_TRUE(carrying(marker).empty()) << "a process of the run is still alive";

  const std::string log = testkit::read_file(p.dir() / "logs.jsonl");
  // A login attempt is logged, but no action is, and the password is absent from the log.
  EXPECT_NE(log.find("\"browser_login\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"browser_action\""), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-canary-51"), std::string::npos);

  // No browser grant for the reference: the executor's refusal, nothing left either.
  r = run_in(p, {"secrets", "browser", "secret://site/user"}, op.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(carrying(marker).empty());

  // A catalog the check refuses stops before any server starts.
  p.write(testkit::read_file(p.file()) + "\n[[secrets]]\nalias = \"site\"\nprovider = \"one_password\"\n"
                                         "locator = \"op://V/I\"\nfields = [\"x\"]\n");
  r = run_in(p, {"secrets", "browser", "secret://site/pass"}, op.env());
  EXPECT_EQ(r.status, 1);
  // The appended entry reuses the alias "site", and the whole catalog is refused with this single
  // line.
  EXPECT_EQ(r.err, "error: secret aliases must have unique, valid names\n");
  EXPECT_TRUE(carrying(marker).empty());
}

}  // namespace secrets_browser_test
