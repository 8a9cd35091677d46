// A native store or removal killed between its steps, over config.toml and
// the real Secret Service: the next `secrets recover` (or store) finishes or
// undoes it, as the publish of config.toml decided, and removes every
// keychain entry that config.toml does not name.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/paths.hpp"
#include "json.hpp"
#include "secrets/support.hpp"
#include "testkit/secret_service.hpp"

namespace secrets_interruption_test {

using edit_test::Profile;
using secrets_support::golden;
using secrets_support::ids;
using secrets_support::run_in;
using testkit::SecretServiceBus;

// Builds on WithKeyring, whose bus_ supplies the Secret Service environment and whose entry_of
// reads a keychain entry. Each helper here takes the Profile as an argument, so one fixture can
// serve a fresh profile on every pass of a test's loop.
class SecretsInterrupted : public secrets_support::WithKeyring {
 protected:
  // A fresh profile holding alias "k" with the value "old"; its id.
  std::string start(Profile& p) {
    // Seeding from the golden file without secrets makes the store below create the only alias, so
    // ids() yields exactly one id.
    p.write(golden("no-secrets.toml"));
    // The value "old" arrives on standard input with no newline; after a recovery that undoes the
    // kill, the tests expect the entry to read {"v":"old"}.
    auto r = run_in(p, {"secrets", "store", "k", "--field", "v", "--stdin"}, bus_->env(), "old");
    EXPECT_EQ(r.status, 0) << r.err;
    auto found = ids(p.read());
    // An empty string marks a failed store; StoreRecoversAsThePublishDecided asserts it is
    // non-empty before relying on it.
    return found.empty() ? std::string() : found[0];
  }
  testkit::RunResult crash(const Profile& p, const std::vector<std::string>& args, const std::string& at,
                           const std::string& input = "") {
    // Runs the native-config-crash test program from the build tree, not the main program, so
    // callers pass the subcommand without the leading "secrets" word that run_in callers give.
    std::vector<std::string> argv{
        (testkit::build_dir() / "testing" / "programs" / "native-config-crash" / "native-config-crash").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::RunOptions opts;
    opts.env = bus_->env();
    // DEZA_VEZI_DIR points the program at this profile, and NATIVE_CRASH_AT names the step at
    // which it dies; callers expect the kill to show as status 128 + 9.
    opts.env.push_back("DEZA_VEZI_DIR=" + p.dir().string());
    opts.env.push_back("NATIVE_CRASH_AT=" + at);
    opts.stdin_text = input;
    return testkit::run(argv, opts);
  }
  // The journal's created id, if any.
  std::optional<std::string> created(const Profile& p) const {
    // Returns nothing when pending.json does not parse, is not an object, or lacks a string
    // "created" member. For example, the file holds null once recovery has run.
    auto j = reda_vovu_zira::json::parse(testkit::read_file(p.dir() / "native-secrets" / "pending.json"));
    if (!j || !j->is_object() || !(*j)["created"].is_string()) return std::nullopt;
    return (*j)["created"].get<std::string>();
  }
  // Forwards to the base fixture's entry_of, leaving its remaining arguments at their defaults.
  std::optional<std::string> entry(const Profile& p, const std::string& id) const { return entry_of(p, id); }
};

TEST_F(SecretsInterrupted, StoreRecoversAsThePublishDecided) {
  struct Row {
    std::string at;
    bool stands;  // config.toml was published before the kill
  };
  // The kill points follow the order a store reaches them: write the new entry, publish
  // config.toml, then delete the old entry. Only the rows from publish.after on find the new id in
  // config.toml.
  const Row rows[] = {{"storage.write.before", false},
                      {"storage.write.after", false},
                      {"publish.before", false},
                      {"publish.after", true},
                      {"storage.delete.before", true}};
  for (const Row& row : rows) {
    Profile p;
    const std::string old_id = start(p);
    ASSERT_FALSE(old_id.empty());
    auto killed = crash(p, {"store", "k", "v"}, row.at, "new\n");
    ASSERT_EQ(killed.status, 128 + 9) << row.at << ": " << killed.out;
    // Every row, storage.write.before included, must already have journaled the created id, so the
    // journal is written before the keychain entry.
    const auto new_id = created(p);
    ASSERT_TRUE(new_id) << row.at;
    // Before recovery, config.toml names exactly one id: old_id while the publish has not
    // happened, the new id after it.
    EXPECT_EQ(ids(p.read()), std::vector<std::string>{row.stands ? *new_id : old_id}) << row.at;

    auto r = run_in(p, {"secrets", "recover"}, bus_->env());
    ASSERT_EQ(r.status, 0) << row.at << ": " << r.err;
    // Recovery ends with nothing pending: the report says cleanup_pending false and the journal is
    // reset to null.
    EXPECT_NE(r.out.find(R"("cleanup_pending":false)"), std::string::npos) << r.out;
    EXPECT_EQ(testkit::read_file(p.dir() / "native-secrets" / "pending.json"), "null") << row.at;
    // kept is the id config.toml names, and gone is the other one, whose entry recovery deletes.
    // For storage.write.after, the new entry exists but config.toml still names old_id, so the new
    // entry is the one removed.
    const std::string kept = row.stands ? *new_id : old_id, gone = row.stands ? old_id : *new_id;
    EXPECT_EQ(ids(p.read()), std::vector<std::string>{kept}) << row.at;
    EXPECT_EQ(entry(p, kept), row.stands ? R"({"v":"new"})" : R"({"v":"old"})") << row.at;
    EXPECT_FALSE(entry(p, gone)) << row.at;
  }
}

TEST_F(SecretsInterrupted, RemovalRecoversAsThePublishDecided) {
  struct Row {
    std::string at;
    bool removed;
  };
  // A removal has only these three kill points. Before the publish, both the alias and its entry
  // survive; from the publish on, both go.
  const Row rows[] = {{"publish.before", false}, {"publish.after", true}, {"storage.delete.before", true}};
  for (const Row& row : rows) {
    Profile p;
    const std::string id = start(p);
    auto killed = crash(p, {"remove", "k"}, row.at);
    ASSERT_EQ(killed.status, 128 + 9) << row.at << ": " << killed.out;
    auto r = run_in(p, {"secrets", "recover"}, bus_->env());
    ASSERT_EQ(r.status, 0) << row.at << ": " << r.err;
    if (row.removed) {
      // The file equals the golden file byte for byte, so removing the only alias also drops the
      // now-empty [[secrets]] array.
      EXPECT_EQ(p.read(), golden("no-secrets.toml")) << row.at;
      EXPECT_FALSE(entry(p, id)) << row.at;
    } else {
      EXPECT_EQ(ids(p.read()), std::vector<std::string>{id}) << row.at;
      EXPECT_EQ(entry(p, id), R"({"v":"old"})") << row.at;
    }
  }
}

// An ordinary store follows the killed one instead of recover. It must settle the journal first
// and leave only its own entry behind.
TEST_F(SecretsInterrupted, TheNextStoreFinishesFirst) {
  Profile p;
  const std::string old_id = start(p);
  auto killed = crash(p, {"store", "k", "v"}, "storage.write.after", "new\n");
  ASSERT_EQ(killed.status, 128 + 9);
  const auto orphan = created(p);
  ASSERT_TRUE(orphan);
  auto r = run_in(p, {"secrets", "store", "k", "--field", "v", "--stdin"}, bus_->env(), "third");
  ASSERT_EQ(r.status, 0) << r.err;
  auto now = ids(p.read());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(entry(p, now[0]), R"({"v":"third"})");
  // The killed run's orphan and the entry the profile started with are both gone, leaving one id
  // with the value "third".
  EXPECT_FALSE(entry(p, *orphan));
  EXPECT_FALSE(entry(p, old_id));
}

}  // namespace secrets_interruption_test
