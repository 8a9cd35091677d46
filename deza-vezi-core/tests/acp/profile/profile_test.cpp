/*
 * Tests the profile record: the validation rules for id, name, region and storage identity with
 * their exact error texts, the uniqueness check over a list, creation with a fresh storage
 * identity, the JSON info form, reading and writing acp_profiles TOML in table and positional
 * forms, and the private storage directories under the node's acp-profiles directory. Each test
 * builds Profile values through make and compares only the strings carried by the returned Status
 * or Result, so any change to a message in the profile code must be mirrored here. The directory
 * tests work in temporary node directories and read back modes, links and contents to show what
 * was or was not created.
 */
#include "acp/profile/profile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "json.hpp"
#include "testkit/host_support.hpp"
#include "testkit/testkit.hpp"
#include "toml/document.hpp"
#include "toml/write.hpp"

namespace profile_test {

namespace {
namespace profile_record_test {

namespace fs = std::filesystem;
namespace profile = reda_vovu_zira::acp::profile;
namespace toml = reda_vovu_zira::toml;
using profile::Profile;
using profile::Provider;

// These are compared with EXPECT_EQ, so they must match the profile code byte for byte; a case
// names the rule that rejected it only through these texts.
constexpr const char* kIdError = "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit";
constexpr const char* kNameError = "profile name must be non-empty, at most 160 bytes, without control characters";
constexpr const char* kRegionError = "auth_profile_invalid: unsupported region for this provider";
constexpr const char* kStorageError = "invalid profile storage identity";
constexpr const char* kDuplicate = "duplicate ACP profile id or storage identity";
// Two valid storage identities of 32 lowercase hex characters; they differ, so a list holding both
// passes the uniqueness check.
const std::string kS1 = "0123456789abcdef0123456789abcdef";
const std::string kS2 = "fedcba9876543210fedcba9876543210";

// Profile's brace order is id, name, provider, region, storage, while make takes region last so
// most cases can leave it out; the defaults give a valid Provider::claude profile with storage
// kS1.
Profile make(std::string id, std::string name = "Work", Provider p = Provider::claude, std::string storage = kS1,
             std::optional<std::string> region = std::nullopt) {
  return Profile{std::move(id), std::move(name), p, std::move(region), std::move(storage)};
}

// Folds a Status into a comparable string, empty when ok, so a case whose expected error is empty
// expects success.
std::string error_of(const reda_vovu_zira::Status& s) { return s.ok() ? "" : s.error(); }

// Compared below with values such as 0700 and 01500, so the result carries permission, set-id and
// sticky bits without the file type bits.
mode_t mode_of(const fs::path& p) { return host_test::mode_of(p); }

}  // namespace profile_record_test
}  // namespace

using namespace profile_record_test;

// Each case runs through both Profile::validate and validate_all on a one-element list, so both
// must report the same first failing rule.
TEST(AcpProfileRules, EachRuleWithItsText) {
  // The UTF-8 bytes for U+00A0 and U+0085: the cases show NBSP is allowed inside a name but a name
  // of only NBSP is refused like a blank one, while NEL counts as a control character.
  const std::string nbsp = "\xC2\xA0", nel = "\xC2\x85";
  struct Case {
    Profile p;
    std::string error;  // empty: valid
  };
  // Id bounds: 64 'a' passes, 65 fails; the first character must be a letter or digit, so "9-_x"
  // passes but "-a" and "_a" fail, as do a dot, a space and non-ASCII bytes. Names: 160 bytes pass
  // even with trailing blanks, 161 fail, and 158 bytes plus space and tab fail on the tab. Only
  // kimi takes a region, spelled exactly; an empty string on codex still counts as a region.
  // Storage must be exactly 32 hex digits, either case.
  const std::vector<Case> cases = {
      {make(std::string(64, 'a')), ""},
      {make(std::string(65, 'a')), kIdError},
      {make("a"), ""},
      {make("9-_x"), ""},
      {make(""), kIdError},
      {make("-a"), kIdError},
      {make("_a"), kIdError},
      {make("a.b"), kIdError},
      {make("a b"), kIdError},
      {make("caf\xC3\xA9"), kIdError},
      // The bound is on the stored bytes: trailing blanks count but pass.
      {make("w", std::string(150, 'n') + std::string(10, ' ')), ""},
      {make("w", std::string(161, 'n')), kNameError},
      {make("w", std::string(158, 'n') + " \t"), kNameError},
      {make("w", "   "), kNameError},
      {make("w", ""), kNameError},
      {make("w", "tab\there"), kNameError},
      {make("w", "line\nbreak"), kNameError},
      {make("w", "del\x7F"), kNameError},
      {make("w", "next" + nel + "line"), kNameError},
      {make("w", "no" + nbsp + "break"), ""},
      {make("w", nbsp), kNameError},
      {make("w", " Work "), ""},
      {make("w", "W", Provider::claude, kS1, "global"), kRegionError},
      {make("w", "W", Provider::codex, kS1, ""), kRegionError},
      {make("w", "W", Provider::kimi, kS1, "global"), ""},
      {make("w", "W", Provider::kimi, kS1, "mainland-cn"), ""},
      {make("w", "W", Provider::kimi, kS1, "Global"), kRegionError},
      {make("w", "W", Provider::kimi, kS1), ""},
      {make("w", "W", Provider::codex, "0123456789ABCDEF0123456789ABCDEF"), ""},
      {make("w", "W", Provider::codex, kS1.substr(1)), kStorageError},
      {make("w", "W", Provider::codex, kS1 + "0"), kStorageError},
      {make("w", "W", Provider::codex, "g" + kS1.substr(1)), kStorageError},
      // The first failing rule is the one reported.
      {make("-", "", Provider::claude, "x", "x"), kIdError},
      {make("w", "", Provider::claude, "x", "x"), kNameError},
      {make("w", "W", Provider::claude, "x", "x"), kRegionError},
  };
  // validate_all sees one profile, so the uniqueness pass cannot add an error and the profile's
  // own text must come through unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.p.validate()), c.error) << c.p.id << " / " << c.p.name;
    EXPECT_EQ(error_of(profile::validate_all(std::vector<Profile>{c.p})), c.error) << c.p.id << " / " << c.p.name;
  }
  // The standalone rule functions give the same texts as validate; 160 bytes is the inclusive name
  // bound and 0x1F is the last C0 control byte.
  EXPECT_EQ(error_of(profile::validate_id("a.b")), kIdError);
  EXPECT_EQ(error_of(profile::validate_name(std::string(160, 'x'))), "");
  EXPECT_EQ(error_of(profile::validate_name("a\x1F")), kNameError);
}

TEST(AcpProfileRules, UniquenessIsExactAndFollowsEachProfilesOwnRules) {
  struct Case {
    std::vector<Profile> list;
    std::string error;
  };
  // A repeated id or a repeated storage identity fails, a shared display name does not, and
  // comparison is byte-exact, so "Work" and "work", or storage ids differing only in hex letter
  // case, are distinct. When a listed profile also breaks its own rule, that rule's text wins over
  // kDuplicate, e.g. the second "w" with storage "bad" reports kStorageError.
  const std::vector<Case> cases = {
      {{}, ""},
      {{make("a", "A", Provider::claude, kS1), make("b", "A", Provider::codex, kS2)}, ""},  // same name is fine
      {{make("a", "A", Provider::claude, kS1), make("b", "B", Provider::codex, kS1)}, kDuplicate},
      {{make("w", "A", Provider::claude, kS1), make("w", "B", Provider::codex, kS2)}, kDuplicate},
      // Letter case makes different ids and different storage identities.
      {{make("Work", "A", Provider::claude, kS1), make("work", "B", Provider::codex, kS2)}, ""},
      {{make("a", "A", Provider::claude, "abcdef0123456789abcdef0123456789"),
        make("b", "B", Provider::codex, "ABCDEF0123456789abcdef0123456789")},
       ""},
      // A duplicate that is also invalid reports its own rule.
      {{make("w", "A", Provider::claude, kS1), make("w", "A", Provider::claude, "bad")}, kStorageError},
      {{make("-x"), make("a", "A", Provider::claude, kS1)}, kIdError},
  };
  // The case index is streamed on failure so a mismatch points at its row.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(error_of(profile::validate_all(cases[i].list)), cases[i].error) << i;
}

TEST(AcpProfileRules, CreateDrawsAFreshIdentityAndTheDefaultRegion) {
  std::set<std::string> seen;
  // Only kimi receives a default region, "global"; each storage identity is 32 lowercase hex
  // characters, and the set fails the test if any identity repeats across the three calls.
  for (Provider p : {Provider::claude, Provider::codex, Provider::kimi}) {
    auto made = Profile::create("work", "Work", p);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->region, p == Provider::kimi ? std::optional<std::string>("global") : std::nullopt);
    EXPECT_EQ(made->storage_id.size(), 32u);
    EXPECT_EQ(made->storage_id.find_first_not_of("0123456789abcdef"), std::string::npos) << made->storage_id;
    EXPECT_TRUE(seen.insert(made->storage_id).second);
    EXPECT_EQ(made->name, "Work");
  }
  // create applies the id and name rules before returning, so a space in the id or a blank name
  // comes back as the rule's error.
  EXPECT_EQ(Profile::create("bad id", "W", Provider::codex).error(), kIdError);
  EXPECT_EQ(Profile::create("w", " ", Provider::codex).error(), kNameError);
}

TEST(AcpProfileInfo, JsonKeepsItsOrderAndLeavesOutAnAbsentRegion) {
  // Keys come out as id, name, provider, region, agents; with no region the key is dropped rather
  // than written as null, and an empty agent list stays as an empty array.
  auto info = make("work", "Work", Provider::kimi, kS1, "mainland-cn").info({"a1", "b2"});
  EXPECT_EQ(reda_vovu_zira::json::compact(info.json()),
            R"({"id":"work","name":"Work","provider":"kimi","region":"mainland-cn","agents":["a1","b2"]})");
  EXPECT_EQ(reda_vovu_zira::json::compact(make("w", "W").info({}).json()),
            R"({"id":"w","name":"W","provider":"claude","agents":[]})");
}

TEST(AcpProfileToml, TablesAndPositionalFormsReadAndWriteBack) {
  // The first table lists its keys out of record order and has upper-case hex in storage_id,
  // showing that reading ignores key order and keeps the storage text as written.
  auto doc = toml::Document::parse(R"(
[[acp_profiles]]
storage_id = "FEDCBA9876543210fedcba9876543210"
provider = "kimi"
id = "home"
name = "Home"
region = "mainland-cn"

[[acp_profiles]]
id = "work"
name = "Work"
provider = "codex"
storage_id = "0123456789abcdef0123456789abcdef"
)");
  ASSERT_TRUE(doc.ok()) << doc.error();
  auto read = profile::read_profiles(*doc->root().find("acp_profiles"));
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], make("home", "Home", Provider::kimi, "FEDCBA9876543210fedcba9876543210", "mainland-cn"));
  EXPECT_EQ((*read)[1], make("work", "Work", Provider::codex, kS1));

  // Written back in the record's key order, region only when there is one.
  auto doc2 = toml::Document::parse("");
  // Each profile becomes one table through to_toml, and replace_tables writes them under
  // acp_profiles in the empty parsed document.
  std::vector<toml::Value> tables;
  for (const Profile& p : *read) tables.push_back(profile::to_toml(p));
  ASSERT_TRUE(doc2->replace_tables({}, "acp_profiles", tables).ok());
  const std::string text = doc2->render();
  // Each key of the first table must be found before the next, giving the order id, name,
  // provider, region, storage_id.
  EXPECT_LT(text.find("id = \"home\""), text.find("name = \"Home\""));
  EXPECT_LT(text.find("name = \"Home\""), text.find("provider = \"kimi\""));
  EXPECT_LT(text.find("provider = \"kimi\""), text.find("region = \"mainland-cn\""));
  EXPECT_LT(text.find("region = \"mainland-cn\""), text.find("storage_id = \"FEDCBA"));
  // Searching for "region" only after the second table's id line shows that the profile without a
  // region writes no region key.
  EXPECT_EQ(text.find("region", text.find("id = \"work\"")), std::string::npos);
  // Round trip: reading the rendered text back must give profiles equal to the first read.
  auto reread = toml::Document::parse(text);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(*profile::read_profiles(*reread->root().find("acp_profiles")), *read);

  // The positional form is an inline array of five strings in the order id, name, provider,
  // region, storage_id.
  auto positional = toml::Document::parse(
      "acp_profiles = [[\"w\", \"W\", \"kimi\", \"global\", \"0123456789abcdef0123456789abcdef\"]]\n");
  auto p = profile::read_profiles(*positional->root().find("acp_profiles"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->at(0), make("w", "W", Provider::kimi, kS1, "global"));
}

// Every document below is valid TOML that read_profiles refuses; the expected message names the
// field, variant, type or length at fault.
TEST(AcpProfileToml, ReaderRefusalsNameTheProblem) {
  const std::string base = "id = \"w\"\nname = \"W\"\nprovider = \"claude\"\nstorage_id = \"" + kS1 + "\"\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // The cases cover an unknown key, missing keys (with both name and storage_id absent, name is
  // the one reported), a provider in the wrong letter case, wrong value types, an element that is
  // not a table, acp_profiles that is not an array, and a positional entry with four elements
  // instead of five.
  const std::vector<Case> cases = {
      {"[[acp_profiles]]\n" + base + "label = \"x\"\n",
       "unknown field `label`, expected one of `id`, `name`, `provider`, `region`, `storage_id`"},
      {"[[acp_profiles]]\nid = \"w\"\nname = \"W\"\nprovider = \"claude\"\n", "missing field `storage_id`"},
      {"[[acp_profiles]]\nid = \"w\"\nprovider = \"claude\"\n", "missing field `name`"},
      {"[[acp_profiles]]\nid = \"w\"\nname = \"W\"\nprovider = \"Claude\"\nstorage_id = \"" + kS1 + "\"\n",
       "unknown variant `Claude`, expected one of `claude`, `codex`, `kimi`"},
      {"[[acp_profiles]]\nid = 5\n", "invalid type: integer `5`, expected a string"},
      {"[[acp_profiles]]\n" + base + "region = true\n", "invalid type: boolean `true`, expected a string"},
      {"acp_profiles = [5]\n", "invalid type: integer `5`, expected struct Profile"},
      {"acp_profiles = \"x\"\n", "invalid type: string \"x\", expected a sequence"},
      {"acp_profiles = [[\"w\", \"W\", \"kimi\", \"global\"]]\n", "invalid length 4, expected struct Profile with 5 elements"},
  };
  for (const Case& c : cases) {
    auto doc = toml::Document::parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    auto r = profile::read_profiles(*doc->root().find("acp_profiles"));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // region is optional in the table form and reads back as nullopt.
  auto no_region = toml::Document::parse("[[acp_profiles]]\n" + base);
  EXPECT_EQ(profile::read_profiles(*no_region->root().find("acp_profiles"))->at(0).region, std::nullopt);
}

TEST(AcpProfileDirectories, CreatedPrivateOnFirstUseAndCanonical) {
  testkit::TempDir node;
  fs::create_directories(node / "real");
  // Because the node path goes through a link, the expected result is the canonical path under
  // node/real, not node/link.
  fs::create_symlink(node / "real", node / "link");  // the node directory reached through a link
  reda_vovu_zira::host::Paths paths(node / "link");
  // A zero umask keeps the process mask from narrowing modes, so the 0700 checks below show the
  // modes the code itself creates.
  host_test::UmaskGuard open_mask(0);
  auto dir = make("w", "W", Provider::claude, kS1).directory(paths);
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, fs::canonical(node / "real") / "acp-profiles" / kS1);
  EXPECT_EQ(mode_of(node / "real" / "acp-profiles"), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_TRUE(fs::is_empty(*dir));  // claude prepares nothing
  // Used again: the same directory.
  EXPECT_EQ(*make("w", "W", Provider::claude, kS1).directory(paths), *dir);
  // An invalid profile creates nothing.
  EXPECT_EQ(make("w", "W", Provider::claude, "bad").directory(paths).error(), kStorageError);
}

// Each wrong storage path is reported, never chmod'ed or replaced; the checks after each refusal
// confirm that nothing changed.
TEST(AcpProfileDirectories, RefusedNeverRepaired) {
  testkit::TempDir node;
  reda_vovu_zira::host::Paths paths(node.path());
  const fs::path root = node / "acp-profiles";

  // A storage directory with mode 0750 stays 0750.
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // The directory is made at 0700 and then widened to 0750, so only the group bits make it fail.
  ASSERT_EQ(::mkdir((root / kS1).c_str(), 0700), 0);
  ASSERT_EQ(::chmod((root / kS1).c_str(), 0750), 0);
  EXPECT_EQ(make("w").directory(paths).error(), "profile directory must be private (chmod 700)");
  EXPECT_EQ(mode_of(root / kS1), 0750u);
  // A regular file where the storage directory should be.
  testkit::write_file(root / kS2, "x");
  // A regular file in the storage directory's place gets the same message as a symlink.
  EXPECT_EQ(make("w", "W", Provider::claude, kS2).directory(paths).error(), "profile directory must be a directory, not a symlink");

  // "acp-profiles" as a link to a private directory.
  testkit::TempDir node2;
  ASSERT_EQ(::mkdir((node2 / "elsewhere").c_str(), 0700), 0);
  // Here acp-profiles itself is the link; the refusal comes before anything is created through it,
  // so the link target stays empty.
  fs::create_symlink(node2 / "elsewhere", node2 / "acp-profiles");
  EXPECT_EQ(make("w").directory(reda_vovu_zira::host::Paths(node2.path())).error(),
            "profile directory must be a directory, not a symlink");
  EXPECT_TRUE(fs::is_empty(node2 / "elsewhere"));
  EXPECT_EQ(profile::check_private_dir(node2 / "acp-profiles").error(), "profile directory must be a directory, not a symlink");

  // A missing node directory: the creation error, nothing created.
  const fs::path missing = node2 / "missing";
  // With the node directory missing, the creating call fails with the system error text and
  // creates no parents; check_private_dir reports the same error under a read prefix.
  EXPECT_EQ(make("w").directory(reda_vovu_zira::host::Paths(missing)).error(),
            "create private profile directory: No such file or directory");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(profile::check_private_dir(missing).error(), "read profile directory: No such file or directory");

  // Group or other bits only: owner, set-id and sticky bits are not examined.
  const fs::path sticky = node2 / "sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
  // 01500 is sticky plus owner read and execute with no owner write; group and other bits are
  // zero, so it passes and its mode is left as it was.
  ASSERT_EQ(::chmod(sticky.c_str(), 01500), 0);
  EXPECT_TRUE(profile::private_dir(sticky).ok());
  EXPECT_EQ(mode_of(sticky), 01500u);
}

// Six forked children create the same codex storage directory at the same time, and each must exit
// 0, so creation must succeed when another process made the directory or its file first.
TEST(AcpProfileDirectories, ConcurrentCreatorsBothSucceed) {
  testkit::TempDir node;
  reda_vovu_zira::host::Paths paths(node.path());
  constexpr int kChildren = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit in the child skips test-framework teardown and atexit handlers, so the child reports
    // only through its exit status.
    if (pid == 0) _exit(make("w", "W", Provider::codex, kS1).directory(paths).ok() ? 0 : 1);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // codex directories are prepared with a settings file; after the race it must hold exactly this
  // one line.
  EXPECT_EQ(testkit::read_file(node / "acp-profiles" / kS1 / "config.toml"), "cli_auth_credentials_store = \"file\"\n");
}

}  // namespace profile_test
