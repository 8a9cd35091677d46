// The native vault over file stand-ins for the keychain and the catalog:
// stores, replacements, conversions and removals with the recovery journal,
// the value rules, and every interruption row recovered by the next load,
// with a helper process killed at each step.
#include "secrets/native.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>

#include "secrets_testing.hpp"
#include "testkit/native_vault.hpp"

namespace native_vault_test {

namespace sec = reda_vovu_zira::secrets;
namespace native = reda_vovu_zira::secrets::native;
namespace journal = reda_vovu_zira::secrets::native_journal;
using reda_vovu_zira::host::Paths;
using reda_vovu_zira::json::Json;
using secrets_testing::alias;
using secrets_testing::http_grant;

namespace {

std::string id_of(const sec::SecretAlias& a) { return a.locator.substr(std::string("native://").size()); }

// Bundles a temporary profile, file storage, file catalog and a lazily opened NativeVault. Tests
// can then close the vault and reopen it over the same files, as recovery after a killed helper
// process requires.
class Vault {
 public:
  Vault()
      : paths_(profile_.path()),
        owned_(std::make_unique<testkit::FileStorage>(profile_ / "store")),
        storage_(owned_.get()),
        catalog_(profile_ / "catalog.json") {}

  // Opens the journal on first use and moves the owned storage into the new vault. The journal
  // stays held while the vault lives: SecondOpenIsBusy shows that a second open is refused until
  // close().
  native::NativeVault& vault() {
    if (!vault_) {
      auto j = journal::Journal::open(paths_);
      EXPECT_TRUE(j.ok()) << j.error();
      vault_.emplace(std::move(*j), std::move(owned_));
    }
    return *vault_;
  }
  // Destroys the vault, which frees both the journal and the storage it owned. A fresh FileStorage
  // is then built over the same directory so storage() never points at the destroyed one. The
  // reset has to come first, or storage_ would be left pointing at freed memory.
  void close() {
    vault_.reset();  // also destroys the storage it owned
    owned_ = std::make_unique<testkit::FileStorage>(profile_ / "store");
    storage_ = owned_.get();
  }
  testkit::FileStorage& storage() { return *storage_; }
  testkit::FileCatalog& catalog() { return catalog_; }
  const Paths& paths() const { return paths_; }
  const testkit::TempDir& profile() const { return profile_; }
  // Reads the catalog file again on each call, so the result shows what the vault last published.
  std::vector<sec::SecretAlias> aliases() { return *catalog_.load(); }
  // After a finished operation this file holds the text "null"; it is not removed.
  std::string journal_text() { return testkit::read_file(profile_ / "native-secrets" / "pending.json"); }

 private:
  testkit::TempDir profile_;
  Paths paths_;
  std::unique_ptr<testkit::FileStorage> owned_;  // until the vault takes it
  testkit::FileStorage* storage_;                // the vault's or owned_
  testkit::FileCatalog catalog_;
  // Kept optional so close() can destroy the vault and a later vault() call can build a new one
  // over the same files.
  std::optional<native::NativeVault> vault_;
};

}  // namespace

TEST(NativeVault, StoreReplaceConvertRemove) {
  Vault v;
  // The fields are given unsorted. The catalog lists them sorted, and the stored JSON has sorted
  // keys with the quote escaped, as the checks below show.
  auto stored = v.vault().write(v.catalog(), "mail", std::nullopt, {{"username", "me"}, {"password", "pw\"1"}});
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_FALSE(stored->cleanup_pending);
  auto aliases = v.aliases();
  ASSERT_EQ(aliases.size(), 1u);
  auto first = aliases[0];
  EXPECT_EQ(first.fields, (std::vector<std::string>{"password", "username"}));
  EXPECT_EQ(first.provider, sec::provider::ProviderKind::native);
  EXPECT_TRUE(sec::native_backend::valid_id(id_of(first)));
  EXPECT_TRUE(first.usages.empty() && !first.label && !first.url && !first.account);
  EXPECT_TRUE(v.storage().read(id_of(first)) == R"({"password":"pw\"1","username":"me"})");
  // A completed write leaves the journal as "null" with mode 0600, so only the owner can read or
  // write it.
  EXPECT_EQ(v.journal_text(), "null");
  struct stat st {};
  ASSERT_EQ(::stat((v.profile() / "native-secrets" / "pending.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Storing again: a new entry, the old one deleted, usages and url kept, label kept.
  auto with_extras = aliases;
  with_extras[0].usages = {http_grant("password")};
  with_extras[0].url = "https://mail.example.com";
  with_extras[0].label = "Mail";
  ASSERT_TRUE(v.catalog().publish(with_extras).ok());
  ASSERT_TRUE(v.vault().write(v.catalog(), "mail", std::nullopt, {{"username", "me"}, {"password", "new"}}).ok());
  auto second = v.aliases()[0];
  // Each store makes an entry with a new id and deletes the old one, so exactly one id remains.
  EXPECT_NE(id_of(second), id_of(first));
  EXPECT_EQ(v.storage().ids(), std::vector<std::string>{id_of(second)});
  EXPECT_EQ(second.usages.size(), 1u);
  EXPECT_EQ(second.url, with_extras[0].url);
  EXPECT_EQ(second.label, std::optional<std::string>("Mail"));
  ASSERT_TRUE(v.vault().write(v.catalog(), "mail", std::string("Post"), {{"username", "me"}, {"password", "x"}}).ok());
  EXPECT_EQ(v.aliases()[0].label, std::optional<std::string>("Post"));

  // Converting a 1Password alias with exactly its fields.
  auto op = alias("op-alias", {"token"});
  op.account = "team";
  op.usages = {http_grant()};
  auto list = v.aliases();
  list.push_back(op);
  ASSERT_TRUE(v.catalog().publish(list).ok());
  ASSERT_TRUE(v.vault().write(v.catalog(), "op-alias", std::nullopt, {{"token", "t"}}).ok());
  auto converted = v.aliases()[1];
  EXPECT_EQ(converted.provider, sec::provider::ProviderKind::native);
  EXPECT_FALSE(converted.account);
  EXPECT_EQ(converted.usages.size(), 1u);
  EXPECT_EQ(v.storage().ids().size(), 2u);

  // Removing: the entry goes with the alias; unknown names are refused.
  EXPECT_EQ(v.vault().remove(v.catalog(), "nobody").error(), "secret alias is not configured");
  ASSERT_TRUE(v.vault().remove(v.catalog(), "op-alias").ok());
  EXPECT_EQ(v.aliases().size(), 1u);
  EXPECT_EQ(v.storage().ids().size(), 1u);

  // Removing a 1Password alias touches no entry.
  list = v.aliases();
  list.push_back(alias("plain", {"token"}));
  ASSERT_TRUE(v.catalog().publish(list).ok());
  // The remove below still succeeds with no clean-up pending, so removing a non-native alias
  // attempted no delete.
  v.storage().fail_deletes = true;  // any delete would now fail the clean-up
  auto removed = v.vault().remove(v.catalog(), "plain");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(removed->cleanup_pending);
  EXPECT_EQ(v.storage().ids().size(), 1u);
}

TEST(NativeVault, ValueRules) {
  const std::string kLimits = "native values require 1-64 fields, 1-65536 bytes each and at most 262144 bytes total";
  const std::string kExact = "provide exactly the alias's selected fields to replace its provider or values";
  native::Values sixty_five;
  // Sixty-five fields, one more than the 64 allowed.
  for (int i = 0; i < 65; ++i) sixty_five["f" + std::to_string(i)] = "v";
  std::vector<std::string> sixty_five_fields;
  for (const auto& [k, _] : sixty_five) sixty_five_fields.push_back(k);
  native::Values five_big;
  std::vector<std::string> five_fields;
  for (int i = 0; i < 5; ++i) {
    // Four values of 65536 bytes plus one of 1 byte give 262145 bytes. That is one over the 262144
    // total, while each value stays within the per-value limit.
    five_big["f" + std::to_string(i)] = std::string(i == 4 ? 1 : 65536, 'v');
    five_fields.push_back("f" + std::to_string(i));
  }
  struct Case {
    const char* what;
    std::vector<std::string> fields;
    native::Values values;
    std::string error;
  };
  // An empty error means the values are accepted. "exact fields" shows that the order of the
  // values does not matter. Another field set or a missing field gives kExact, while count, size
  // and name faults all give kLimits.
  const Case cases[] = {
      {"exact fields", {"a", "b"}, {{"b", "1"}, {"a", "2"}}, ""},
      {"another set of fields", {"a", "b"}, {{"a", "1"}, {"c", "2"}}, kExact},
      {"one field too few", {"a", "b"}, {{"a", "1"}}, kExact},
      {"65 values", sixty_five_fields, sixty_five, kLimits},
      {"an empty value", {"a"}, {{"a", ""}}, kLimits},
      {"65537 bytes", {"a"}, {{"a", std::string(65537, 'v')}}, kLimits},
      {"262145 bytes in all", five_fields, five_big, kLimits},
      {"invalid field name", {"a//b"}, {{"a//b", "v"}}, kLimits},
  };
  for (const auto& c : cases) {
    auto r = native::validate_values(c.fields, c.values);
    // Compares the error text, or the empty string on success, so one table covers both outcomes.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.what;
  }

  // Within the limits, but the escaped JSON text is too long: refused before the journal is written.
  Vault v;
  native::Values escaped;
  for (int i = 0; i < 4; ++i) escaped["f" + std::to_string(i)] = std::string(65536, '\x01');
  auto r = v.vault().write(v.catalog(), "big", std::nullopt, escaped);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "encoded native secret exceeds 524288 bytes");
  EXPECT_FALSE(std::filesystem::exists(v.profile() / "native-secrets" / "pending.json"));
  EXPECT_TRUE(v.storage().ids().empty());
}

TEST(NativeVault, LockedKeychainDuringCleanupLeavesTheJournalPending) {
  Vault v;
  ASSERT_TRUE(v.vault().write(v.catalog(), "mail", std::nullopt, {{"password", "one"}}).ok());
  auto old_id = id_of(v.aliases()[0]);
  // With deletes failing, the second write still publishes its new entry but cannot delete the old
  // one. It returns success with cleanup_pending set, the journal stays pending and both entries
  // remain.
  v.storage().fail_deletes = true;
  auto second = v.vault().write(v.catalog(), "mail", std::nullopt, {{"password", "two"}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->cleanup_pending);
  EXPECT_EQ(native::NativeVault::pending_cleanup(v.paths()).value_or(false), true);
  EXPECT_EQ(v.storage().ids().size(), 2u);
  // A load while deletes still fail says so and keeps the journal.
  EXPECT_EQ(v.vault().load(v.catalog()).error(), "native vault cleanup pending; unlock the OS keychain and retry recovery");
  v.storage().fail_deletes = false;
  ASSERT_TRUE(v.vault().load(v.catalog()).ok());
  EXPECT_EQ(native::NativeVault::pending_cleanup(v.paths()).value_or(true), false);
  EXPECT_EQ(v.storage().ids(), std::vector<std::string>{id_of(v.aliases()[0])});
  EXPECT_NE(id_of(v.aliases()[0]), old_id);

  // A failing keychain write leaves the journal pending; the next load removes nothing in use.
  v.storage().fail_writes = true;
  EXPECT_EQ(v.vault().write(v.catalog(), "mail", std::nullopt, {{"password", "three"}}).error(),
            "native vault write failed; check OS keychain access and entry size limits");
  EXPECT_EQ(native::NativeVault::pending_cleanup(v.paths()).value_or(false), true);
  v.storage().fail_writes = false;
  ASSERT_TRUE(v.vault().load(v.catalog()).ok());
  EXPECT_EQ(v.storage().ids(), std::vector<std::string>{id_of(v.aliases()[0])});

  // Catalog failures give their own fixed texts. A failed publish during a write asks for a
  // recovery retry.
  v.catalog().fail_load = true;
  EXPECT_EQ(v.vault().load(v.catalog()).error(), "native vault catalog could not be loaded");
  v.catalog().fail_load = false;
  v.catalog().fail_publish = true;
  EXPECT_EQ(v.vault().write(v.catalog(), "mail", std::nullopt, {{"password", "four"}}).error(),
            "native vault catalog could not be saved; retry recovery");
}

TEST(NativeVault, JournalReading) {
  Vault v;
  const std::string id(32, 'a');
  // Each case names a file text, or none for no file, and the expected read result or error.
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::string result;               // "none", "pending", or the error
  };
  // "null" with surrounding whitespace means nothing pending, and "{}" is pending. The 4097 spaces
  // get the size error, not the parse error. Extra or duplicate keys, non-string ids and arrays
  // are invalid. Ids must be 32 lowercase characters: 31 'a' and 32 'A' are both refused.
  const Case cases[] = {
      {std::nullopt, "none"},
      {"null", "none"},
      {" null\n", "none"},
      {"{}", "pending"},
      {R"({"created":")" + id + R"(","obsolete":null})", "pending"},
      {std::string(4097, ' '), "native vault recovery metadata exceeds its limit"},
      {"not json", "native vault recovery metadata is invalid"},
      {R"({"created":null,"extra":1})", "native vault recovery metadata is invalid"},
      {R"({"created":null,"created":null})", "native vault recovery metadata is invalid"},
      {R"({"created":5})", "native vault recovery metadata is invalid"},
      {"[]", "native vault recovery metadata is invalid"},
      {R"({"created":")" + std::string(31, 'a') + R"("})", "native vault recovery identifiers are invalid"},
      {R"({"obsolete":")" + std::string(32, 'A') + R"("})", "native vault recovery identifiers are invalid"},
  };
  auto dir = v.profile() / "native-secrets";
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    // Removed before every case so the no-file case really finds no file.
    std::filesystem::remove(dir / "pending.json");
    if (c.text) testkit::write_file(dir / "pending.json", *c.text);
    auto r = journal::read_pending(dir / "pending.json");
    std::string got = !r.ok() ? r.error() : (r->has_value() ? "pending" : "none");
    EXPECT_EQ(got, c.result) << c.text.value_or("(no file)");
    // Every read error also makes a vault load fail with the same text.
    if (!r.ok()) {
      EXPECT_EQ(v.vault().load(v.catalog()).error(), c.result);
    }
  }
  std::filesystem::remove(dir / "pending.json");
  // The encoding always writes both keys, with null for an absent obsolete id and no whitespace.
  EXPECT_EQ(journal::encode(journal::Pending{id, std::nullopt}), R"({"created":")" + id + R"(","obsolete":null})");
}

TEST(NativeVault, SecondOpenIsBusy) {
  Vault v;
  v.vault();
  // A short deadline keeps the refused open quick; the first vault still holds the journal.
  auto second = journal::Journal::open(v.paths(), {.deadline = std::chrono::milliseconds(60), .step = std::chrono::milliseconds(20)});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "native vault is busy; retry after the other local operation");
  v.close();
  // Succeeds once close() has destroyed the first vault, so destroying the vault frees the
  // journal.
  EXPECT_TRUE(journal::Journal::open(v.paths()).ok());
}

TEST(NativeVault, EveryInterruptionRecoversOnTheNextLoad) {
  const auto helper = testkit::build_dir() / "testing" / "programs" / "native-crash" / "native-crash";
  struct Case {
    const char* point;
    const char* command;
    bool new_state;  // after recovery the change is complete, else undone
  };
  // A kill before publish leaves the old state once recovery runs. A kill after the catalog is
  // published is completed forward. For remove, a kill before the storage delete is also completed
  // forward.
  const Case cases[] = {
      {"storage.write.before", "write", false},
      {"storage.write.after", "write", false},
      {"publish.before", "write", false},
      {"publish.after", "write", true},
      {"storage.delete.before", "write", true},
      {"publish.before", "remove", false},
      {"publish.after", "remove", true},
      {"storage.delete.before", "remove", true},
  };
  for (const auto& c : cases) {
    Vault v;
    ASSERT_TRUE(v.vault().write(v.catalog(), "mail", std::nullopt, {{"password", "old"}}).ok());
    auto before = v.aliases();
    auto old_id = id_of(before[0]);
    // Closing frees the journal so the helper process can open it.
    v.close();

    testkit::RunOptions opts;
    // NATIVE_CRASH_AT names the step at which the helper dies. Its arguments are the profile,
    // store, catalog, command and alias, plus field=value for a write.
    opts.env = {std::string("NATIVE_CRASH_AT=") + c.point};
    std::vector<std::string> argv = {helper.string(), v.profile().path().string(), (v.profile() / "store").string(),
                                     (v.profile() / "catalog.json").string(), c.command, "mail"};
    if (std::string(c.command) == "write") argv.push_back("password=new");
    auto r = testkit::run(argv, opts);
    // 128 + SIGKILL is the status of a child killed by SIGKILL, so the helper died at the step and
    // did not finish. Its journal must still be pending.
    ASSERT_EQ(r.status, 128 + SIGKILL) << c.point << " " << c.command << ": " << r.out << r.err;
    EXPECT_EQ(native::NativeVault::pending_cleanup(v.paths()).value_or(false), true) << c.point;

    // A fresh vault over the same files recovers on load and returns the journal to "null".
    auto loaded = v.vault().load(v.catalog());
    ASSERT_TRUE(loaded.ok()) << c.point << ": " << loaded.error();
    EXPECT_EQ(v.journal_text(), "null") << c.point;
    auto after = v.aliases();
    std::string what = std::string(c.command) + " killed at " + c.point;
    // An undone change leaves the catalog equal to before and only the old entry. A completed
    // write leaves one new entry holding "new", and a completed remove leaves no alias and no
    // entry.
    if (!c.new_state) {
      EXPECT_TRUE(after == before) << what;
      EXPECT_EQ(v.storage().ids(), std::vector<std::string>{old_id}) << what;
    } else if (std::string(c.command) == "write") {
      ASSERT_EQ(after.size(), 1u) << what;
      EXPECT_NE(id_of(after[0]), old_id) << what;
      EXPECT_EQ(v.storage().ids(), std::vector<std::string>{id_of(after[0])}) << what;
      EXPECT_TRUE(v.storage().read(id_of(after[0])) == R"({"password":"new"})") << what;
    } else {
      EXPECT_TRUE(after.empty()) << what;
      EXPECT_TRUE(v.storage().ids().empty()) << what;
    }
  }
}

}  // namespace native_vault_test
