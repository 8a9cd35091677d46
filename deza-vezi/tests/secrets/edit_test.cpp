// The catalog edits of the `secrets` commands through the program: golden
// before/after files for every edit, refusals that leave the file byte for
// byte as it was, and the bounds of the JSON files named on the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secrets/support.hpp"

namespace secrets_edit_test {

using edit_test::Profile;
using secrets_support::golden;

// A policy for allow-http that authenticates with basic mode from the mail secret's password and
// username fields.
const std::string kMailHttp =
    R"({"origin":"https://mail.example","methods":["GET","POST"],"paths":["/inbox"],)"
    R"("auth":{"mode":"basic","field":"password","username_field":"username"}})";
// A browser policy with no actions, binding both mail fields to the login form.
const std::string kMailBrowser =
    R"({"server":"fs","field":"password","origin":"https://mail.example","page_url":"https://mail.example/login",)"
    R"("submit_url":"https://mail.example/session","form_selector":"form#login",)"
    R"("bindings":[{"field":"username","selector":"#user"},{"field":"password","selector":"#pass"}],"actions":[]})";
// A browser policy with one logout action and allow_private set. It binds only the site secret's
// password field.
const std::string kSiteBrowser =
    R"({"server":"fs","field":"password","origin":"https://site.example","page_url":"https://site.example/",)"
    R"("submit_url":"https://site.example/login","form_selector":"form","bindings":[{"field":"password","selector":"#p"}],)"
    R"("actions":[{"name":"logout","selector":"a.out"}],"allow_private":true})";

// `args` with the word POLICY replaced by the path of a file holding `policy`.
std::vector<std::string> with_policy(const Profile& p, std::vector<std::string> args, const std::string& policy) {
  // With no policy text, nothing is written and the arguments are returned untouched.
  if (policy.empty()) return args;
  testkit::write_file(p.dir() / "policy.json", policy);
  for (auto& a : args)
    if (a == "POLICY") a = (p.dir() / "policy.json").string();
  return args;
}

// before and after name golden files, and policy is the JSON that replaces the POLICY argument.
struct Edit {
  std::string before;
  std::vector<std::string> args;
  std::string after;
  std::string policy;  // written to policy.json beside the profile when set
};

// Each edit starts a fresh profile from the before file. It must exit 0, print nothing on either
// stream, and leave exactly the after file.
TEST(SecretsEdits, EachEditChangesOnlyItsEntry) {
  // "Mail" differs from the existing "mail" only by case and is accepted as a new alias. The
  // second allow-http starts from the already-allowed file rather than the plain catalog.
  const std::vector<Edit> edits = {
      {"no-secrets.toml",
       {"secrets", "add", "--alias", "bank", "--locator", "op://Private/Bank", "--fields", "username,password", "--fields",
        "otp", "--url", "https://bank.example", "--account", "ACC1", "--label", "My \"bank\""},
       "add-first.toml", ""},
      {"catalog.toml", {"secrets", "add", "--alias", "Mail", "--locator", "op://Work/Mail2", "--fields", "password"},
       "add-case.toml", ""},
      {"catalog.toml", {"secrets", "allow-http", "mail", "--policy", "POLICY"}, "allow-http-mail.toml", kMailHttp},
      {"allow-http-mail.toml", {"secrets", "allow-http", "mail", "--policy", "POLICY"}, "allow-http-mail-twice.toml",
       kMailHttp},
      {"catalog.toml", {"secrets", "allow-browser", "mail", "--policy", "POLICY"}, "allow-browser-mail.toml",
       kMailBrowser},
      {"catalog.toml", {"secrets", "allow-browser", "site", "--policy", "POLICY"}, "allow-browser-site.toml",
       kSiteBrowser},
      {"catalog.toml", {"secrets", "clear-usages", "api"}, "clear-api.toml", ""},
      {"catalog.toml", {"secrets", "clear-usages", "site"}, "clear-site.toml", ""},
      {"catalog.toml", {"secrets", "clear-usages", "mail"}, "clear-mail.toml", ""},
      {"catalog.toml", {"secrets", "rm", "api"}, "rm-api.toml", ""},
      {"catalog.toml", {"secrets", "configure-browser", "fs", "--config", "POLICY"}, "configure-fs.toml",
       R"({"playwright_module":"/opt/pw/index.js","headless":true,"certificate_spki":[]})"},
      {"catalog.toml", {"secrets", "rm", "site"}, "rm-site.toml", ""},
  };
  for (const Edit& e : edits) {
    Profile p;
    p.write(golden(e.before));
    auto r = p.run(with_policy(p, e.args, e.policy));
    ASSERT_EQ(r.status, 0) << e.after << ": " << r.err;
    EXPECT_EQ(r.out, "") << e.after;
    EXPECT_EQ(r.err, "") << e.after;
    EXPECT_EQ(p.read(), golden(e.after)) << e.after;
  }
}

// Every refusal must exit 1, print nothing on standard output, give the exact error line, and
// leave the file byte for byte as it was.
TEST(SecretsEdits, RefusalsLeaveTheFileByteForByte) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string error;
    std::string policy;
  };
  // Secrets given as an inline array instead of tables. Add, clear-usages and rm each refuse it
  // with their own message.
  const std::string inline_secrets =
      "secrets = [{ alias = \"a\", provider = \"one_password\", locator = \"op://V/I\", fields = [\"f\"] }]\n";
  // The bearer field "pin" is not one of the mail secret's fields.
  const std::string bad_auth_field =
      R"({"origin":"https://mail.example","methods":["GET"],"paths":["/"],"auth":{"mode":"bearer","field":"pin"}})";
  const std::vector<Case> cases = {
      {golden("catalog.toml"), {"secrets", "add", "--alias", "x", "--locator", "OP://V/I", "--fields", "a"},
       "locator must be an op:// path (e.g. op://Vault/Item)", ""},
      {golden("catalog.toml"), {"secrets", "add", "--alias", "x", "--locator", "op:/V/I", "--fields", "a"},
       "locator must be an op:// path (e.g. op://Vault/Item)", ""},
      {golden("catalog.toml"), {"secrets", "add", "--alias", "x", "--locator", "op://V/I"},
       "at least one --fields entry is required (e.g. username,password)", ""},
      {golden("catalog.toml"), {"secrets", "add", "--alias", "mail", "--locator", "op://V/I", "--fields", "a"},
       "a secret with alias 'mail' already exists", ""},
      {golden("catalog.toml"), {"secrets", "add", "--alias", "bad alias", "--locator", "op://V/I", "--fields", "a"},
       "", ""},
      {inline_secrets, {"secrets", "add", "--alias", "x", "--locator", "op://V/I", "--fields", "a"},
       "`secrets` is not an array of tables", ""},
      {inline_secrets, {"secrets", "clear-usages", "a"}, "secret alias is not configured", ""},
      {inline_secrets, {"secrets", "rm", "a"}, "no secrets configured", ""},
      {"[[secrets]]\nalias = \"a\"\nprovider = \"one_password\"\nlocator = \"op://V/I\"\nfields = [\"password\"]\n"
       "usages = { kind = \"http\" }\n",
       {"secrets", "allow-http", "a", "--policy", "POLICY"}, "usages must be an array of tables", kMailHttp},
      {golden("catalog.toml"), {"secrets", "clear-usages", "Mail"}, "secret alias is not configured", ""},
      {golden("catalog.toml"), {"secrets", "rm", "MAIL"}, "no secret with alias 'MAIL'", ""},
      {golden("no-secrets.toml"), {"secrets", "rm", "x"}, "no secrets configured", ""},
      {golden("catalog.toml"), {"secrets", "allow-http", "mail", "--policy", "POLICY"},
       "HTTP authentication must use selected secret fields", bad_auth_field},
      {golden("catalog.toml"), {"secrets", "allow-http", "mail", "--policy", "POLICY"}, "invalid HTTP policy JSON",
       R"({"origin":"https://mail.example","origin":"https://x.example","methods":[],"paths":[],"auth":{"mode":"bearer","field":"password"}})"},
      {golden("catalog.toml"), {"secrets", "allow-http", "mail", "--policy", "POLICY"}, "invalid HTTP policy JSON",
       R"({"origin":"https://mail.example","methods":["GET"],"paths":["/"],"auth":{"mode":"bearer","field":"password"},"extra":1})"},
      {golden("catalog.toml"), {"secrets", "allow-browser", "mail", "--policy", "POLICY"}, "invalid browser policy JSON",
       "[1,2"},
      {golden("catalog.toml"), {"secrets", "configure-browser", "fs", "--config", "POLICY"},
       "invalid browser configuration JSON", R"({"playwright_module":"/x","headless":"yes"})"},
      {"ctx_size = \"big\"\n" + golden("catalog.toml"), {"secrets", "allow-http", "mail", "--policy", "POLICY"},
       "invalid secret configuration", kMailHttp},
  };
  for (const Case& c : cases) {
    Profile p;
    p.write(c.file);
    auto r = p.run(with_policy(p, c.args, c.policy));
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    // With no expected text, any message that starts with "error: " passes.
    if (!c.error.empty()) EXPECT_EQ(r.err, "error: " + c.error + "\n");
    else EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(p.read(), c.file) << c.error;
  }
}

// The limit is 131072 bytes, which is 128 KiB. The policy padded with spaces to exactly that size
// is accepted, and one more byte is refused.
TEST(SecretsEdits, JsonFilesAreBoundedAndReadWhole) {
  Profile p;
  p.write(golden("catalog.toml"));
  const auto file = p.dir() / "policy.json";
  auto allow = [&] { return p.run({"secrets", "allow-http", "mail", "--policy", file.string()}); };

  // Padded with white space to the limit: read and accepted.
  std::string exact = kMailHttp + std::string(131072 - kMailHttp.size(), ' ');
  testkit::write_file(file, exact);
  auto r = allow();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.read(), golden("allow-http-mail.toml"));

  // The catalog is reset, since the accepted run above changed it.
  p.write(golden("catalog.toml"));
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {exact + " ", "JSON input exceeds 128 KiB"},
      {std::string("{\"origin\":\"https://mail.example\xff\"}"), "could not read JSON input file"},
  };
  for (const auto& c : cases) {
    testkit::write_file(file, c.text);
    r = allow();
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
    // Neither refusal may touch the catalog.
    EXPECT_EQ(p.read(), golden("catalog.toml"));
  }
  r = p.run({"secrets", "allow-http", "mail", "--policy", (p.dir() / "missing.json").string()});
  // A missing file is reported with its path and the system's error text.
  EXPECT_EQ(r.err, "error: open " + (p.dir() / "missing.json").string() + ": No such file or directory\n");
  // A directory opens but does not read.
  r = p.run({"secrets", "allow-http", "mail", "--policy", p.dir().string()});
  EXPECT_EQ(r.err, "error: could not read JSON input file\n");
  EXPECT_EQ(p.read(), golden("catalog.toml"));
}

// An empty catalog prints a hint instead of a table.
TEST(SecretsEdits, ListShowsTheCatalogWithoutProviders) {
  Profile p;
  p.write(golden("no-secrets.toml"));
  auto r = p.run({"secrets", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no secrets configured (use secrets add or secrets store)\n");

  // Adds a native secret with an alias longer than the alias column.
  p.write(golden("catalog.toml") +
          "\n[[secrets]]\nalias = \"a-very-long-alias-name\"\nprovider = \"native\"\nlocator = \"native://" +
          std::string(32, 'a') + "\"\nfields = [\"x\", \"y\"]\n");
  r = p.run({"secrets", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The alias column is padded to 16 characters plus one space, and a longer alias is followed by
  // a single space. Providers appear by display name, one_password as 1Password and native as OS
  // keychain. Locators are not shown, and each row ends with the usage status.
  EXPECT_EQ(r.out,
            "mail             1Password  [username,password]  needs configuration\n"
            "api              1Password  [token]  usage configured\n"
            "site             1Password  [password]  usage configured\n"
            "a-very-long-alias-name OS keychain  [x,y]  needs configuration\n");
}

}  // namespace secrets_edit_test
