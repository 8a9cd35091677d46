// 1Password status, accounts and listings: the strict readers of the tool's
// output on fixture texts, and the listings run through the stand-in `op`
// (argument lists, selectors checked first, values never kept).
#include "secrets/onepassword.hpp"

#include <gtest/gtest.h>

#include "secrets_testing.hpp"

namespace onepassword_test {

namespace sec = reda_vovu_zira::secrets;
namespace meta = reda_vovu_zira::secrets::op_metadata;
using reda_vovu_zira::json::Json;
using secrets_testing::drive;
using secrets_testing::OpStandin;

namespace {

// The single text every malformed account listing must produce.
const char* kAccountError = "invalid 1Password account metadata";

// Builds one field object of an item's JSON. The value "VALUE-"+id lets later checks find any
// value that leaked into parsed metadata.
std::string field_json(const std::string& id, const std::string& section = "") {
  Json f = {{"id", id}, {"type", "STRING"}, {"label", "L " + id}, {"value", "VALUE-" + id}};
  if (!section.empty()) f["section"] = {{"id", section}};
  return f.dump();
}

// Wraps the given field texts, joined by commas, in an item object with id "i1".
std::string item_get(const std::vector<std::string>& fields) {
  std::string out = R"({"id":"i1","fields":[)";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
  return out + "]}";
}

}  // namespace

TEST(OpMetadata, Accounts) {
  // Extra members such as user_uuid or a nested object are ignored, and member order is free.
  auto three = meta::accounts(R"( [{"url":"a.1password.com","email":"a@x","account_uuid":"U1","user_uuid":7},
    {"url":"b","email":"b@x","account_uuid":"U2","extra":{"x":[1,null]}},{"account_uuid":"U3","email":"c@x","url":"c"}] )");
  ASSERT_TRUE(three.ok()) << three.error();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0], (sec::OpAccount{"U1", "a@x", "a.1password.com"}));
  EXPECT_EQ((*three)[2], (sec::OpAccount{"U3", "c@x", "c"}));
  // An empty array is a valid, empty account list.
  EXPECT_TRUE(meta::accounts("[]").ok() && meta::accounts("[]")->empty());
  // A missing email, a null url, trailing text, a non-array, a duplicate key and empty input are
  // all refused.
  for (const char* bad : {R"([{"url":"a","account_uuid":"U"}])", R"([{"url":null,"email":"e","account_uuid":"U"}])",
                          R"([{"url":"a","email":"e","account_uuid":"U"}] x)", R"({"url":"a"})",
                          R"([{"url":"a","url":"b","email":"e","account_uuid":"U"}])", ""}) {
    auto r = meta::accounts(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), kAccountError);
  }
}

TEST(OpMetadata, ItemsAndTheirOrigins) {
  struct Case {
    const char* urls;  // the "urls" member, or "" for none
    std::optional<std::string> url;
  };
  // The primary url is taken over an earlier one. The ftp case shows that a later https entry does
  // not replace a refused first one. The result is a lowercased origin without credentials, path,
  // query or fragment. Port 443 is dropped for https but kept for http, and a bracketed IPv6 host
  // keeps its port.
  const Case cases[] = {
      {"", std::nullopt},
      {R"("urls":[],)", std::nullopt},
      {R"("urls":[{"href":"https://a.example/x"},{"href":"https://b.example/","primary":true}],)", "https://b.example"},
      {R"("urls":[{"href":"ftp://a.example/"},{"href":"https://b.example/"}],)", std::nullopt},
      {R"("urls":[{"href":"example.com"}],)", std::nullopt},
      {R"("urls":[{"href":"HTTPS://u:p@EXAMPLE.com:443/p?q#f","label":"x"}],)", "https://example.com"},
      {R"("urls":[{"href":"http://example.com:443/"}],)", "http://example.com:443"},
      {R"("urls":[{"href":"https://[::1]:8443/"}],)", "https://[::1]:8443"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"([{"id":"i","title":"T","category":"LOGIN",)") + c.urls + R"("vault":{"id":"v"}}])";
    auto r = meta::items(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().url, c.url) << text;
  }
  // A missing category, null urls, a url without href, a non-boolean primary and a second array
  // after the first are refused.
  for (const char* bad : {R"([{"id":"i","title":"T"}])", R"([{"id":"i","title":"T","category":"C","urls":null}])",
                          R"([{"id":"i","title":"T","category":"C","urls":[{"primary":true}]}])",
                          R"([{"id":"i","title":"T","category":"C","urls":[{"href":"h","primary":"yes"}]}])", "[] []"})
    EXPECT_EQ(meta::items(bad).error(), "invalid 1Password item metadata") << bad;
  EXPECT_TRUE(meta::vaults(R"([{"id":"v1","name":"Private","type":"USER"}])").ok());
  // A vault without a name is refused.
  EXPECT_EQ(meta::vaults(R"([{"id":"v1"}])").error(), "invalid 1Password vault metadata");
}

TEST(OpMetadata, FieldsIdentifiersAndLimits) {
  // A field outside a section keeps its own id, while one in a section gets "section/id". A
  // section label is reported only when it is a string, and a null section counts as none.
  auto ok = meta::fields(item_get({field_json("password"), field_json("password", "sec1"), field_json("api key", "s 2"),
                                   R"({"id":"u","type":"T","label":"l","section":null})",
                                   R"({"id":"w","type":"T","label":"l","section":{"id":"s3","label":"Web"}})",
                                   R"({"id":"x","type":"T","label":"l","section":{"id":"s4","label":null}})"}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 6u);
  EXPECT_EQ((*ok)[0], (sec::OpField{"password", "L password", "STRING", std::nullopt}));
  EXPECT_EQ((*ok)[1].id, "sec1/password");
  EXPECT_EQ((*ok)[1].section, std::nullopt);  // a section without a label
  EXPECT_EQ((*ok)[2].id, "s 2/api key");
  EXPECT_EQ((*ok)[4].section, std::optional<std::string>("Web"));
  // A missing or empty fields array gives an empty list.
  EXPECT_TRUE(meta::fields(R"({"id":"i"})")->empty());
  EXPECT_TRUE(meta::fields(R"({"fields":[]})")->empty());

  // 256 fields are accepted. With 257 the count error wins over the invalid first id, so the count
  // is checked before identifiers.
  std::vector<std::string> many;
  for (int i = 0; i < 256; ++i) many.push_back(field_json("f" + std::to_string(i)));
  EXPECT_TRUE(meta::fields(item_get(many)).ok());
  many[0] = field_json("bad:id");
  many.push_back(field_json("f256"));
  EXPECT_EQ(meta::fields(item_get(many)).error(), "too many fields in the selected 1Password item");

  struct Case {
    std::vector<std::string> fields;
    const char* error;
  };
  // Cases cover a missing type, a null id, empty, blank or dot ids, ':' or '/', a non-ASCII byte
  // and an invalid section id. Repeated full ids are ambiguous, and so is a 128-byte id in a
  // 128-byte section.
  const Case cases[] = {
      {{R"({"id":"a","label":"l"})", field_json("x")}, "invalid 1Password field metadata"},
      {{R"({"id":null,"type":"T","label":"l"})"}, "invalid 1Password field metadata"},
      {{field_json("")}, "invalid 1Password field identifier"},
      {{field_json("   ")}, "invalid 1Password field identifier"},
      {{field_json(".")}, "invalid 1Password field identifier"},
      {{field_json("..")}, "invalid 1Password field identifier"},
      {{field_json("a:b")}, "invalid 1Password field identifier"},
      {{field_json("a/b")}, "invalid 1Password field identifier"},
      {{field_json("caf\xc3\xa9")}, "invalid 1Password field identifier"},
      {{field_json("x", "bad/section")}, "invalid 1Password field identifier"},
      {{field_json("dup"), field_json("dup")}, "ambiguous 1Password field identifier"},
      {{field_json(std::string(128, 'f'), std::string(128, 's'))}, "ambiguous 1Password field identifier"},
  };
  for (const auto& c : cases) {
    auto r = meta::fields(item_get(c.fields));
    // The first field text labels a failing case.
    ASSERT_FALSE(r.ok()) << c.fields[0];
    EXPECT_EQ(r.error(), c.error) << c.fields[0];
  }
  // A null fields member and trailing text are refused like other malformed field metadata.
  EXPECT_EQ(meta::fields(R"({"fields":null})").error(), "invalid 1Password field metadata");
  EXPECT_EQ(meta::fields(R"({"fields":[]} trailing)").error(), "invalid 1Password field metadata");
}

TEST(OpListings, RunThroughTheToolAndKeepNoValue) {
  OpStandin standin;
  // Each on() maps one exact argument line to the output it produces.
  standin.on("--account team vault list --format json", {{"stdout", R"([{"id":"v1","name":"Private"}])"}});
  standin.on("item list --vault Private --format json", {{"stdout", R"([{"id":"i1","title":"Mail","category":"LOGIN"}])"}});
  standin.on("item get --vault Private --format json -- -odd item",
             {{"stdout", item_get({field_json("password"), field_json("token", "api")})}});
  // The account is passed to the tool as "--account team" before the command.
  auto vaults = drive(sec::list_vaults(std::string("team")));
  ASSERT_TRUE(vaults.ok()) << vaults.error();
  EXPECT_EQ(*vaults, (std::vector<sec::OpVault>{{"v1", "Private"}}));
  auto items = drive(sec::list_items("Private", std::nullopt));
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_EQ(items->front().title, "Mail");
  // An item beginning with "-" is not a selector; but one with a space after a
  // letter is, and positional arguments go after "--".
  EXPECT_EQ(drive(sec::list_fields("Private", "-odd item", std::nullopt)).error(),
            "invalid 1Password account, vault or item selector");
  // The same response, now for the selector without the leading dash.
  standin.on("item get --vault Private --format json -- odd item",
             {{"stdout", item_get({field_json("password"), field_json("token", "api")})}});
  auto fields = drive(sec::list_fields("Private", "odd item", std::nullopt));
  ASSERT_TRUE(fields.ok()) << fields.error();
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[1].id, "api/token");
  // No field value text reached any id, label or type kept in the listing.
  for (const auto& f : *fields) {
    for (const auto* text : {&f.id, &f.label, &f.field_type}) EXPECT_EQ(text->find("VALUE-"), std::string::npos);
  }
  // Selectors are checked before `op` starts: vault first, then item.
  auto before = standin.calls().size();
  // An empty vault and a 1025-byte item are refused. The unchanged call count shows the tool was
  // never started.
  EXPECT_EQ(drive(sec::list_items("", std::nullopt)).error(), "invalid 1Password account, vault or item selector");
  EXPECT_EQ(drive(sec::list_fields("V", std::string(1025, 'i'), std::nullopt)).error(),
            "invalid 1Password account, vault or item selector");
  EXPECT_EQ(standin.calls().size(), before);
  // A failing tool's text is passed on unchanged.
  EXPECT_EQ(drive(sec::list_vaults(std::nullopt)).error(),
            "1Password request failed; check the account, vault unlock and selected field");
}

TEST(OpListings, StatusAndAccounts) {
  {
    OpStandin standin;
    standin.on("--version", {{"stdout", "2.30.0\n"}});
    standin.on("account list --format json",
               {{"stdout", R"([{"url":"a","email":"a@x","account_uuid":"U1"},{"url":"b","email":"b@x","account_uuid":"U2"}])"}});
    auto status = drive(sec::op_status());
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.accounts.size(), 2u);
    // Status runs the version check first and then the account listing, in that order.
    EXPECT_EQ(standin.calls(), (std::vector<std::vector<std::string>>{{"--version"}, {"account", "list", "--format", "json"}}));
  }
  {
    OpStandin standin;
    standin.on("--version", {{"stdout", "2.30.0\n"}});
    // A null url makes the accounts invalid. Status still reports the tool installed but with no
    // accounts, while list_accounts returns the account error.
    standin.on("account list --format json", {{"stdout", R"([{"url":null,"email":"a@x","account_uuid":"U1"}])"}});
    auto status = drive(sec::op_status());
    EXPECT_TRUE(status.installed);
    EXPECT_TRUE(status.accounts.empty());
    EXPECT_EQ(drive(sec::list_accounts()).error(), kAccountError);
  }
  // A version run that exits 1, or one that prints 1025 bytes, marks the tool as not installed.
  for (Json version : {Json{{"exit", 1}}, Json{{"repeat", {{"text", "v"}, {"count", 1025}}}}}) {
    OpStandin standin;
    standin.on("--version", version);
    auto status = drive(sec::op_status());
    EXPECT_FALSE(status.installed);
    EXPECT_TRUE(status.accounts.empty());
    EXPECT_EQ(standin.calls().size(), 1u);  // the account list is not attempted
  }
}

TEST(OpListings, NoToolAnywhere) {
  // PATH and HOME point where no tool exists. Both are reverted before the assertions so a failure
  // does not leave them changed for later tests.
  reda_vovu_zira::proc::login_shell_dirs();  // probed with the real PATH
  testkit::TempDir home;
  reda_vovu_zira::proc::env::set("HOME", home.path().string());
  reda_vovu_zira::proc::env::set("PATH", "/nonexistent-dir");
  auto status = drive(sec::op_status());
  auto accounts = drive(sec::list_accounts());
  reda_vovu_zira::proc::env::revert("PATH");
  reda_vovu_zira::proc::env::revert("HOME");
  EXPECT_FALSE(status.installed);
  EXPECT_TRUE(status.accounts.empty());
  ASSERT_FALSE(accounts.ok());
  EXPECT_EQ(accounts.error(), "1Password CLI unavailable; check its installation");
}

}  // namespace onepassword_test
