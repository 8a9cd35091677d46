// Native values through the program and the real Secret Service on a private
// bus: the first store, a replacement, a migration from 1Password, removal,
// recovery, the standard input rules and bounds, and a keychain locked while
// a removal cleans up. The canary value never shows outside the keychain.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "edit/native_secrets.hpp"
#include "host/paths.hpp"
#include "secrets/support.hpp"
#include "secrets/value_entry.hpp"
#include "json.hpp"
#include "testkit/secret_service.hpp"
#include "testkit/service.hpp"

namespace secrets_native_test {

using edit_test::Profile;
using secrets_support::golden;
using secrets_support::ids;
using secrets_support::run_in;
using secrets_support::without_ids;
using testkit::SecretServiceBus;

// A value distinctive enough that finding it in stdout, stderr or the log means it leaked.
const std::string kCanary = "canary-7f3e-d00d";

// p_ is a unique_ptr so a test can swap in a fresh, empty profile partway through, as the
// migration and input-rule tests do.
class SecretsNative : public secrets_support::WithKeyring {
 protected:
  testkit::RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                         const SecretServiceBus* bus = nullptr) {
    // Uses the given bus, or else the fixture's own. The leak checks below are EXPECTs, so a leak
    // fails the test without stopping it.
    auto r = run_in(*p_, args, (bus ? bus : bus_.get())->env(), input);
    // The value never reaches the streams or the log.
    EXPECT_EQ(r.out.find(kCanary), std::string::npos);
    EXPECT_EQ(r.err.find(kCanary), std::string::npos);
    EXPECT_EQ(logs().find(kCanary), std::string::npos);
    return r;
  }
  std::string logs() const {
    std::error_code ec;
    // A missing log reads as empty. The error_code overload of exists reports filesystem errors
    // through ec instead of throwing.
    return std::filesystem::exists(p_->dir() / "logs.jsonl", ec) ? testkit::read_file(p_->dir() / "logs.jsonl") : "";
  }
  std::optional<std::string> entry(const std::string& id, const SecretServiceBus* bus = nullptr) const {
    return entry_of(*p_, id, bus);
  }

  std::unique_ptr<Profile> p_ = std::make_unique<Profile>();
};

TEST_F(SecretsNative, FirstStoreReplacementAndRemoval) {
  p_->write(golden("no-secrets.toml"));
  // The trailing newline is dropped, so the entry holds the canary alone.
  auto r = run({"secrets", "store", "mail", "--field", "password", "--stdin"}, kCanary + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // without_ids replaces the generated id with ID, so the report and the file can be compared with
  // fixed text.
  EXPECT_EQ(without_ids(r.out),
            R"({"aliases":[{"alias":"mail","provider":"native","locator":"native://ID","fields":["password"],)"
            R"("usages":[],"url":null,"label":null,"account":null}],"cleanup_pending":false})"
            "\n");
  EXPECT_EQ(without_ids(p_->read()), golden("no-secrets.toml") +
                                        "\n[[secrets]]\nalias = \"mail\"\nprovider = \"native\"\nlocator = "
                                        "\"native://ID\"\nfields = [\"password\"]\nusages = []\n");
  auto first = ids(p_->read());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(entry(first[0]), "{\"password\":\"" + kCanary + "\"}");

  // Again, with a label: a new entry, the old one gone.
  r = run({"secrets", "store", "mail", "--field", "password", "--stdin", "--label", "Mail box"}, kCanary + "2");
  ASSERT_EQ(r.status, 0) << r.err;
  auto second = ids(p_->read());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_FALSE(entry(first[0]));
  EXPECT_EQ(entry(second[0]), "{\"password\":\"" + kCanary + "2\"}");
  EXPECT_NE(p_->read().find("label = \"Mail box\"\n"), std::string::npos);

  // Another set of fields changes nothing.
  const std::string before = p_->read();
  // The JSON gives username and password where the alias selects only password, so the store is
  // refused and neither config.toml nor the current entry changes.
  r = run({"secrets", "store", "mail", "--stdin-json"}, R"({"username":"u","password":")" + kCanary + "\"}");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: provide exactly the alias's selected fields to replace its provider or values\n");
  EXPECT_EQ(p_->read(), before);
  EXPECT_TRUE(entry(second[0]));

  // Nothing pending: recover prints the list and succeeds.
  r = run({"secrets", "recover"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(R"("label":"Mail box","account":null}],"cleanup_pending":false})"
                              "\n"))
      << r.out;

  // Removing the last alias removes the array and the entry.
  r = run({"secrets", "rm", "mail"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(p_->read(), golden("no-secrets.toml"));
  EXPECT_FALSE(entry(second[0]));
  r = run({"secrets", "status"});
  // After the removal, status counts no aliases of either kind and reports nothing pending.
  EXPECT_TRUE(r.out.starts_with("configured aliases: 0 OS keychain, 0 1Password (metadata only)\n"
                                "native cleanup pending: false\n"))
      << r.out;
}

TEST_F(SecretsNative, StoreOverA1PasswordAliasRewritesTheWholeArray) {
  p_->write(golden("catalog.toml"));
  // The JSON on standard input may carry leading spaces and a trailing newline. The rewritten file
  // must equal store-migrate.toml once ids are masked.
  auto r = run({"secrets", "store", "mail", "--stdin-json"},
               " {\"password\":\"" + kCanary + "\",\"username\":\"me\"}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_ids(p_->read()), golden("store-migrate.toml"));
  auto id = ids(p_->read());
  ASSERT_EQ(id.size(), 1u);
  EXPECT_EQ(entry(id[0]), "{\"password\":\"" + kCanary + "\",\"username\":\"me\"}");
  // A native alias takes grants as text edits too.
  testkit::write_file(p_->dir() / "policy.json",
                      R"({"origin":"https://mail.example","methods":["GET"],"paths":["/"],)"
                      R"("auth":{"mode":"bearer","field":"password"}})");
  // A grant is accepted for the alias after it became native.
  r = run({"secrets", "allow-http", "mail", "--policy", (p_->dir() / "policy.json").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"secrets", "list"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "mail             OS keychain  [username,password]  usage configured");

  // An account belongs to 1Password: the native alias drops it and keeps the rest.
  p_ = std::make_unique<Profile>();
  p_->write(golden("no-secrets.toml"));
  r = run({"secrets", "add", "--alias", "acct", "--locator", "op://V/I", "--fields", "v", "--account", "ACC9", "--url",
           "https://acct.example", "--label", "L"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The native alias loses the account given to add, but keeps its url and label, as the expected
  // file text shows.
  r = run({"secrets", "store", "acct", "--field", "v", "--stdin"}, kCanary);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(without_ids(p_->read()), golden("no-secrets.toml") +
                                         "\n[[secrets]]\nalias = \"acct\"\nprovider = \"native\"\nlocator = "
                                         "\"native://ID\"\nfields = [\"v\"]\nusages = []\nurl = \"https://acct.example\"\n"
                                         "label = \"L\"\n");
}

TEST_F(SecretsNative, StandardInputRules) {
  struct Case {
    std::vector<std::string> flags;
    std::string input;
    std::string error;   // empty: stored
    std::string stored;  // the entry's JSON when stored
  };
  // 65536 bytes: exactly the largest value a field may hold.
  const std::string big(65536, 'x');
  // One trailing line ending, "\n" or "\r\n", is stripped, and only one: "a\n\n" stores "a\n" and
  // a lone "\r" stays. So big plus "\r\n" fits, but one more newline is refused as too large. The
  // JSON limit is 524288 bytes of input: 524288 x's plus the 8 bytes of {"v":""} go over it. The
  // last row pads 65536 y's plus 8 with 524288 - 65544 spaces to exactly 524288 bytes, showing
  // that trailing whitespace is allowed while the trailing x before it is not.
  const std::vector<Case> cases = {
      {{"--field", "v", "--stdin"}, "a\r\n", "", R"({"v":"a"})"},
      {{"--field", "v", "--stdin"}, "a\n\n", "", R"({"v":"a\n"})"},
      {{"--field", "v", "--stdin"}, "a\r", "", R"({"v":"a\r"})"},
      {{"--field", "v", "--stdin"}, "a\n\r\n", "", R"({"v":"a\n"})"},
      {{"--field", "v", "--stdin"}, big + "\r\n", "", "{\"v\":\"" + big + "\"}"},
      {{"--field", "v", "--stdin"}, big + "\r\n\n", "secret input exceeds the size limit", ""},
      {{"--field", "v", "--stdin"}, "\xff\xfe", "could not read secret input", ""},
      {{"--field", "v", "--stdin"}, "\n", "native values require 1-64 fields, 1-65536 bytes each and at most 262144 bytes total", ""},
      {{"--stdin"}, "a", "--stdin requires exactly one --field", ""},
      {{"--field", "a,b", "--stdin"}, "a", "--stdin requires exactly one --field", ""},
      {{"--field", "v"}, "a", "use --stdin or --stdin-json explicitly for piped input", ""},
      {{}, "a", "use --stdin or --stdin-json explicitly for piped input", ""},
      {{"--stdin-json"}, R"({"v":"a","v":"b"})", "invalid secret field JSON", ""},
      {{"--stdin-json"}, R"({"v":1})", "invalid secret field JSON", ""},
      {{"--stdin-json"}, R"(["v"])", "invalid secret field JSON", ""},
      {{"--stdin-json"}, R"({"v":"a"} x)", "invalid secret field JSON", ""},
      {{"--stdin-json"}, R"({"v":"a")", "invalid secret field JSON", ""},
      {{"--stdin-json"}, "{}", "native values require 1-64 fields, 1-65536 bytes each and at most 262144 bytes total", ""},
      {{"--stdin-json"}, "{\"v\":\"" + std::string(524288, 'x') + "\"}", "secret input exceeds the size limit", ""},
      {{"--stdin-json"}, "{\"v\":\"" + std::string(65536, 'y') + "\"}" + std::string(524288 - 65544, ' '), "",
       "{\"v\":\"" + std::string(65536, 'y') + "\"}"},
  };
  for (const Case& c : cases) {
    p_ = std::make_unique<Profile>();
    p_->write(golden("no-secrets.toml"));
    std::vector<std::string> args{"secrets", "store", "k"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args, c.input);
    // Names the case in failure messages: the expected error, or the first 20 characters of the
    // expected entry.
    const std::string what = c.error.empty() ? c.stored.substr(0, 20) : c.error;
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << what << ": " << r.err;
      auto id = ids(p_->read());
      ASSERT_EQ(id.size(), 1u) << what;
      EXPECT_EQ(entry(id[0]), c.stored) << what;
    } else {
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, "error: " + c.error + "\n");
      // Every refusal leaves config.toml exactly as seeded.
      EXPECT_EQ(p_->read(), golden("no-secrets.toml")) << what;
    }
  }
}

TEST_F(SecretsNative, CreatingTheFileIsNotedOnStandardError) {
  // No config.toml is written first, so the store creates it and notes that on standard error
  // alone.
  auto r = run({"secrets", "store", "k", "--field", "v", "--stdin"}, kCanary);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Created " + (p_->dir() / "config.toml").string() + ".\n");
  // The only newline is the last character, so the report is a single line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_TRUE(r.out.starts_with(R"({"aliases":[{"alias":"k")")) << r.out;
}

TEST_F(SecretsNative, LockedKeychainKeepsTheCleanupPending) {
  // A private bus, so locking its default collection leaves the fixture's bus_ untouched for other
  // tests.
  SecretServiceBus own;
  p_->write(golden("no-secrets.toml"));
  auto r = run({"secrets", "store", "k", "--field", "v", "--stdin"}, kCanary, &own);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = ids(p_->read()).at(0);
  own.lock_default_collection();

  // With the keychain locked, rm still publishes config.toml without the alias, but exits 1
  // because deleting the entry stays pending.
  r = run({"secrets", "rm", "k"}, "", &own);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: alias removed; native cleanup remains pending, run secrets recover\n");
  EXPECT_EQ(p_->read(), golden("no-secrets.toml"));

  // While the cleanup is pending, recover and a new store both fail with this message. The refused
  // store leaves config.toml unchanged, and status still succeeds and reports the pending cleanup.
  const std::string pending = "error: native vault cleanup pending; unlock the OS keychain and retry recovery\n";
  r = run({"secrets", "recover"}, "", &own);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, pending);
  r = run({"secrets", "store", "k2", "--field", "v", "--stdin"}, kCanary, &own);
  EXPECT_EQ(r.err, pending);
  EXPECT_EQ(p_->read(), golden("no-secrets.toml"));
  r = run({"secrets", "status"}, "", &own);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("configured aliases: 0 OS keychain, 0 1Password (metadata only)\n"
                                "native cleanup pending: true\n"))
      << r.out;
}

// As a new user would: add an alias, grant it, store its value, run a
// request (answered 404: a successful command), remove it.
TEST_F(SecretsNative, AddGrantStoreRequestRemove) {
  testkit::ServiceOptions options;
  options.tls = true;
  testkit::Service service(std::move(options));
  // A TLS test service that answers 200 for /v1/here and 404 for every other /v1 path.
  service.route("*", "/v1/{what}", [](const testkit::HttpRequest& r) {
    return testkit::HttpResponse::text(r.params.at("what") == "here" ? 200 : 404, "body");
  });
  p_->write(golden("no-secrets.toml"));
  auto r = run({"secrets", "add", "--alias", "api", "--locator", "op://Work/API", "--fields", "token"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The grant allows GET on both paths from the service's origin, sends the token field as a
  // bearer credential, and hands over the service's CA certificate.
  reda_vovu_zira::json::Json grant = {{"origin", service.base_url()},
                                      {"methods", {"GET"}},
                                      {"paths", {"/v1/here", "/v1/gone"}},
                                      {"auth", {{"mode", "bearer"}, {"field", "token"}}},
                                      {"allow_private", true},
                                      {"ca_pem", service.ca_pem()}};
  testkit::write_file(p_->dir() / "grant.json", grant.dump());
  r = run({"secrets", "allow-http", "api", "--policy", (p_->dir() / "grant.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"secrets", "store", "api", "--field", "token", "--stdin"}, kCanary + "\n");
  ASSERT_EQ(r.status, 0) << r.err;

  // A 404 still exits 0 and is reported as success false; only the 200 reports success true.
  for (const auto& [path, line] : {std::pair<std::string, std::string>{"/v1/gone", R"({"status":404,"success":false})"},
                                   {"/v1/here", R"({"status":200,"success":true})"}}) {
    reda_vovu_zira::json::Json request = {{"reference", "secret://api/token"}, {"url", service.base_url() + path}};
    testkit::write_file(p_->dir() / "request.json", request.dump());
    r = run({"secrets", "request", "--request", (p_->dir() / "request.json").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, line + "\n");
    EXPECT_EQ(r.err, "");
  }
  bool bearer = false;
  // The value must reach the service as a bearer header, while run() has already checked that it
  // never appears in the program's output or log.
  for (const auto& seen : service.http_requests())
    for (const auto& [name, value] : seen.headers)
      if (value == "Bearer " + kCanary) bearer = true;
  EXPECT_TRUE(bearer) << "the value did not reach the destination";
  const std::string log = logs();
  // The log records the unsuccessful status and the reference, but never the value itself.
  EXPECT_NE(log.find("unsuccessful_status"), std::string::npos) << log;
  EXPECT_NE(log.find("secret://api/token"), std::string::npos) << log;

  // Tools switched off: the request file is still checked first.
  testkit::write_file(p_->dir() / "bad.json", R"({"reference":"secret://api/token"})");
  r = run({"tools", "off"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"secrets", "request", "--request", (p_->dir() / "bad.json").string()});
  EXPECT_EQ(r.err, "error: invalid HTTP request JSON\n");
  r = run({"secrets", "request", "--request", (p_->dir() / "request.json").string()});
  EXPECT_EQ(r.err, "error: radi tools are disabled\n");
  r = run({"secrets", "browser", "secret://api/token"});
  EXPECT_EQ(r.err, "error: radi tools are disabled\n");

  // The id is read before removal, so the entry's deletion can be checked afterwards.
  const std::string id = ids(p_->read()).at(0);
  r = run({"secrets", "rm", "api"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(entry(id));
  r = run({"secrets", "list"});
  EXPECT_EQ(r.out, "no secrets configured (use secrets add or secrets store)\n");
}

// Another local writer (a node's own edit, another command) holds a lock.
TEST_F(SecretsNative, WaitsForTheConfigurationLockAndGivesWayToTheVaultsWriter) {
  p_->write(golden("no-secrets.toml"));
  // Creates the lock file if needed and takes an exclusive flock. Closing the returned descriptor
  // releases the lock.
  auto hold = [](const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  };
  // config.lock held for a moment: the store waits for it, then stores.
  int config_lock = hold(p_->lock());
  auto storing = std::async(std::launch::async, [&] {
    return run({"secrets", "store", "k", "--field", "v", "--stdin"}, kCanary);
  });
  // Still running after 400 ms shows the store waits on config.lock instead of failing.
  EXPECT_EQ(storing.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  ::close(config_lock);
  // Once config.lock is released, the waiting store completes and stores the canary.
  auto r = storing.get();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string stored = p_->read();

  // The vault's writer lock held elsewhere: refused, nothing changed.
  int writer = hold(p_->dir() / "native-secrets" / "writer.lock");
  // With writer.lock held elsewhere, store and rm fail at once as busy instead of waiting.
  r = run({"secrets", "store", "k", "--field", "v", "--stdin"}, kCanary + "2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: native vault is busy; retry after the other local operation\n");
  r = run({"secrets", "rm", "k"});
  EXPECT_EQ(r.err, "error: native vault is busy; retry after the other local operation\n");
  ::close(writer);
  // Neither refused command changed config.toml or the stored entry.
  EXPECT_EQ(p_->read(), stored);
  EXPECT_EQ(entry(ids(stored).at(0)), "{\"v\":\"" + kCanary + "\"}");
}

TEST(SecretsReport, PendingCleanupPrintsTheLineThenFails) {
  reda_vovu_zira::secrets::SecretAlias a;
  a.alias = "k";
  a.provider = reda_vovu_zira::secrets::provider::ProviderKind::native;
  a.locator = "native://" + std::string(32, '0');
  a.fields = {"v"};
  a.url = "https://k.example";
  ::testing::internal::CaptureStdout();
  // The second member sets cleanup_pending: report prints the full JSON line first and only then
  // returns a failing status with the pending-cleanup message.
  auto s = deza_vezi::secrets::native::report({{a}, true});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            R"({"aliases":[{"alias":"k","provider":"native","locator":"native://00000000000000000000000000000000",)"
            R"("fields":["v"],"usages":[],"url":"https://k.example","label":null,"account":null}],"cleanup_pending":true})"
            "\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "catalog saved; native cleanup remains pending, run secrets recover");
}

}  // namespace secrets_native_test
