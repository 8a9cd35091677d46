// Agent edits, installs and re-pins, and the auth profile entries, on real
// config.toml files of a temporary profile: check orders and texts, change
// flags, install outcomes, the profile-change guard reading the live node's
// status.json, and the private directory made before a profile is saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "acp/catalog/catalog.hpp"
#include "acp/registry.hpp"
#include "edit/acp.hpp"
#include "edit/acp_profiles.hpp"
#include "edit/support.hpp"
#include "json.hpp"
#include "status/live.hpp"
#include "testkit/service.hpp"
#include "testkit/service_registry.hpp"

namespace {
namespace acp_edits_test {

namespace acp = deza_vezi::edit::acp;
namespace profiles = deza_vezi::edit::acp_profiles;
namespace catalog = reda_vovu_zira::acp::catalog;
using edit_test::golden;
using reda_vovu_zira::acp::types::Installed;

// Fixture shared by the edit, install, repin and profile tests. The library calls under test find
// config.toml through DEZA_VEZI_DIR, so SetUp sets it first. It then seeds the file with the
// agents.toml golden, so every test starts from the same agent table.
class AcpEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("DEZA_VEZI_DIR", profile_.dir().string());
    profile_.write(golden("agents.toml"));
  }
  // The edit saved at once; its flag, or the error text.
  std::string edit(const std::string& id, const acp::AcpEdits& e) {
    // acp_edit yields either an error or a pair: the pending document and a changed flag. On an
    // error nothing is saved, which is why the refusal cases leave the file byte for byte.
    auto made = acp::acp_edit(id, e);
    if (!made) return made.error();
    // save is called on an rvalue, so the pending document is moved out of the pair. A save error
    // is returned before the flag is looked at.
    auto saved = std::move(made->first).save();
    if (!saved) return saved.error();
    return made->second ? "changed" : "unchanged";
  }
  // Writes the live node's status.json into the profile directory; the profile-change guard reads
  // this file to decide whether an agent is still running.
  void live_node(std::vector<deza_vezi::status::AcpAgentLive> agents) {
    edit_test::write_live(profile_.dir(), std::move(agents));
  }
  // The config part of what the catalog would install for this id, built with pin = false and an
  // optional parallelism. Tests use it as a ready-made record to pass to acp_acp_install_entry and
  // acp_repin.
  acp::Record catalog_record(const std::string& id, std::optional<std::uint32_t> parallelism = {}) {
    catalog::InstallOptions o;
    o.pin = false;
    o.parallelism = parallelism;
    return catalog::install(id, o).value().config;
  }

  edit_test::Profile profile_;
  testkit::EnvGuard env_;
};

// The unknown id 'absent' gets through every check before the table lookup, so only the rename
// case reaches the lookup and reports the missing agent. The order shown is: nothing to change,
// set-and-cleared, a key with no default, permission policy, parallelism range, then the id.
TEST_F(AcpEdits, ArgumentChecksComeBeforeTheTableAndNothingIsWritten) {
  const std::string before = profile_.read();
  struct Case {
    std::string id;
    acp::AcpEdits edits;
    std::string error;
  };
  acp::AcpEdits both;
  both.cwd = "/tmp";
  both.clear = {"cwd"};
  acp::AcpEdits name_cleared;
  name_cleared.clear = {"name"};
  acp::AcpEdits bad_permission;
  // The policy is trimmed and lowercased before it is checked, so " Sometimes " is reported as
  // 'sometimes'.
  bad_permission.permission = " Sometimes ";
  acp::AcpEdits zero;
  zero.parallelism = 0;
  acp::AcpEdits rename;
  rename.name = "x";
  acp::AcpEdits bad_env;
  // "A=1" is well formed but "B" has no '='. The error names the first bad entry, and this case
  // runs on an existing id.
  bad_env.env = {"A=1", "B"};
  const std::vector<Case> cases = {
      {"absent",
       {},
       "nothing to change — pass at least one of --name, --command, --arg, --env, --cwd, --allow-tools / "
       "--deny-tools / --ask-tools, --parallelism, or --clear"},
      {"absent", both, "'cwd' is both set and cleared — pick one"},
      {"absent", name_cleared,
       "cannot clear 'name' — only args, env, cwd, parallelism, auth_profile_id have a default to fall back to"},
      {"absent", bad_permission, "unknown permission policy 'sometimes' (expected deny | allow | ask)"},
      {"absent", zero, "parallelism must be between 1 and 32, got 0"},
      {"absent", rename, "no ACP agent with id 'absent' (see `deza-vezi acp list`)"},
      {"codex", bad_env, "--env must be K=V, got 'B'"},
  };
  for (const Case& c : cases) EXPECT_EQ(edit(c.id, c.edits), c.error);
  // Every case above is an error. Comparing the whole file afterwards shows that no refusal wrote
  // anything.
  EXPECT_EQ(profile_.read(), before);
}

// Six edits run in sequence on one file and only the final text is compared to the golden, so each
// written shape builds on the edits before it.
TEST_F(AcpEdits, ChangeFlagsAndTheWrittenShape) {
  acp::AcpEdits rename;
  rename.name = "Codex (work)";
  // Setting a field to the value it already holds reports unchanged: the seeded entry already
  // carries this name, and "npx" as its command.
  EXPECT_EQ(edit("codex", rename), "unchanged");
  acp::AcpEdits same_command;
  same_command.command = "npx";
  EXPECT_EQ(edit("codex", same_command), "unchanged");
  acp::AcpEdits env;
  env.env = {"A=1"};
  EXPECT_EQ(edit("helper-with-a-long-name", env), "changed");
  acp::AcpEdits remote;
  remote.cwd = "/srv/work";
  // Mixed case is accepted here too; the policy is normalized the same way as in the checks test.
  remote.permission = "Allow";
  remote.parallelism = 3;
  EXPECT_EQ(edit("codex", remote), "changed");
  acp::AcpEdits clear;
  // Clearing and setting combine in one edit: parallelism and cwd drop back to their defaults
  // while args is replaced.
  clear.clear = {"parallelism", "cwd"};
  clear.args = {"--only"};
  EXPECT_EQ(edit("helper-with-a-long-name", clear), "changed");
  acp::AcpEdits clear_absent;
  clear_absent.clear = {"auth_profile_id"};
  // Clearing a key that the entry does not carry is no change, and it is not an error.
  EXPECT_EQ(edit("claude", clear_absent), "unchanged");
  EXPECT_EQ(profile_.read(), golden("acp-edits.toml"));
}

TEST_F(AcpEdits, AProfileChangeWaitsForTheAgentToStop) {
  // Adds a 'work' profile for the attach; the seeded agents carry no auth_profile_id.
  profile_.write(golden("agents.toml") + "\n[[acp_profiles]]\nid = \"work\"\nname = \"Work\"\nprovider = \"codex\"\n"
                                         "storage_id = \"0123456789abcdef0123456789abcdef\"\n");
  acp::AcpEdits attach;
  attach.auth_profile_id = "work";
  // The agent is still enabled, which is the first guard to fail.
  EXPECT_EQ(edit("codex", attach), "auth_profile_busy: disable the agent before changing its profile");
  ASSERT_TRUE(acp::acp_set_enabled("codex", false).ok());
  // The agent is now disabled, but the live status still lists it, so it counts as running with
  // sessions.
  live_node({{"codex", 2, true, {}, {}}});
  EXPECT_EQ(edit("codex", attach), "auth_profile_busy: wait for the agent and its sessions to stop");
  // The live node now lists only the other agent, so the target agent counts as stopped and the
  // attach goes through.
  live_node({{"claude", 2, true, {}, {}}});
  EXPECT_EQ(edit("codex", attach), "changed");
  // The same profile again is no change, and needs no stopped agent.
  ASSERT_TRUE(acp::acp_set_enabled("codex", true).ok());
  EXPECT_EQ(edit("codex", attach), "unchanged");
  // A profile that names no configured entry.
  ASSERT_TRUE(acp::acp_set_enabled("claude", false).ok());
  // With no live agents and the target disabled, the only check left to fail is that the profile
  // id exists.
  live_node({});
  acp::AcpEdits unknown;
  unknown.auth_profile_id = "play";
  EXPECT_EQ(edit("claude", unknown), "auth_profile_unknown: no ACP profile 'play'");
}

TEST_F(AcpEdits, InstallOutcomes) {
  const std::string before = profile_.read();
  // On, same parallelism: nothing to write, the file byte for byte.
  {
    // Catalog codex matches the seeded entry, which is on with the same parallelism, so the
    // outcome is already_on and saving leaves the file unchanged.
    auto made = acp::acp_install_entry(catalog_record("codex"), false);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->installed, Installed::already_on);
    EXPECT_TRUE(made->enabled);
    ASSERT_TRUE(std::move(made->pending).save().ok());
    EXPECT_EQ(profile_.read(), before);
  }
  struct Case {
    acp::Record record;
    bool replace;
    Installed outcome;
  };
  acp::Record off_record = catalog_record("claude");
  off_record.enabled = false;
  acp::Record moved = catalog_record("claude");
  moved.args = {"-y", "@agentclientprotocol/claude-agent-acp@0.9.0"};
  // The cases share one file and run in order, so each starts from the state the previous one
  // saved. The switched-off claude record leaves the off entry as it is. The next claude record
  // switches it on. Codex with parallelism 6 is updated. The replacing record rewrites only
  // command and args. Qwen is absent from the file, so it is added.
  const std::vector<Case> cases = {
      {off_record, false, Installed::already_on},          // a switched-off record never switches on
      {catalog_record("claude"), false, Installed::enabled},  // off, switched on, nothing else
      {catalog_record("codex", 6), false, Installed::updated},
      {moved, true, Installed::updated},  // command and args only
      {catalog_record("qwen"), false, Installed::added},
  };
  for (const Case& c : cases) {
    auto made = acp::acp_install_entry(c.record, c.replace);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->installed, c.outcome) << c.record.id;
    ASSERT_TRUE(std::move(made->pending).save().ok());
  }
  // One golden holds the combined result of the four writing cases.
  EXPECT_EQ(profile_.read(), golden("acp-installs.toml"));

  // A profile the configured agent does not carry.
  acp::Record with_profile = catalog_record("codex");
  with_profile.auth_profile_id = "work";
  // Resets the file to the seed plus the 'work' profile. The install asks for the codex entry to
  // use 'work' when the configured entry has no profile, and it is refused instead of changing the
  // profile.
  profile_.write(golden("agents.toml") + "\n[[acp_profiles]]\nid = \"work\"\nname = \"Work\"\nprovider = \"codex\"\n"
                                         "storage_id = \"0123456789abcdef0123456789abcdef\"\n");
  auto conflict = acp::acp_install_entry(with_profile, false);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error(), "auth_profile_conflict: use acp edit on the stopped instance to change its profile");
  // When acp_agents holds a string, install refuses the file and leaves it exactly as it was.
  profile_.write("acp_agents = \"none\"\n");
  auto wrong = acp::acp_install_entry(catalog_record("codex"), false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "`acp_agents` is not an array of tables");
  EXPECT_EQ(profile_.read(), "acp_agents = \"none\"\n");
}

TEST_F(AcpEdits, APendingInstallFinishedByAnotherWriterWritesNothing) {
  // Computed while claude is off, so the pending change is to enable it.
  auto made = acp::acp_install_entry(catalog_record("claude"), false);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->installed, Installed::enabled);
  EXPECT_TRUE(made->enabled);
  // A second writer enables claude before the pending save runs. The save then leaves the file
  // just as that writer left it.
  ASSERT_TRUE(acp::acp_set_enabled("claude", true).ok());
  const std::string between = profile_.read();
  ASSERT_TRUE(std::move(made->pending).save().ok());
  EXPECT_EQ(profile_.read(), between);
}

TEST_F(AcpEdits, RepinAndItsRefusals) {
  testkit::Service service;
  testkit::ServiceRegistry registry(service);
  // The local service answers an empty agent list and fixed npm and PyPI versions. Every lookup
  // base is pointed at it, so acp_repin reads only these answers.
  registry.set_document(reda_vovu_zira::json::Json::parse(R"({"agents":[]})"));
  registry.set_npm_version("@agentclientprotocol/codex-acp", "1.12.0");
  registry.set_pypi_version("fast-agent-acp", "0.4.0");
  catalog::Lookup lookup = catalog::default_lookup();
  lookup.registry = [base = service.base_url()] { return reda_vovu_zira::acp::registry::download(base); };
  lookup.npm_base = lookup.pypi_base = service.base_url();

  acp::Record codex = catalog_record("codex");
  codex.args = {"-y", "@agentclientprotocol/codex-acp@1.9.3"};
  // An npx pin at 1.9.3, with the registry at 1.12.0, is rewritten in place to @1.12.0, and
  // moved() reports the change.
  auto moved = acp::acp_repin(codex, lookup);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(moved->moved());
  EXPECT_EQ(moved->args, (std::vector<std::string>{"-y", "@agentclientprotocol/codex-acp@1.12.0"}));

  const catalog::Entry* fast = catalog::get("fast-agent");
  ASSERT_NE(fast, nullptr);
  acp::Record uvx = catalog_record("fast-agent");
  // The uvx form carries its pin as package==version in the first argument. Repinning swaps 0.3.0
  // for the looked-up 0.4.0.
  uvx.args = fast->command_args(std::nullopt);
  uvx.args[0] += "==0.3.0";
  auto py = acp::acp_repin(uvx, lookup);
  ASSERT_TRUE(py.ok()) << py.error();
  EXPECT_EQ(py->args[0], fast->package + "==0.4.0");

  // A version that is not a strict semantic version is a failed lookup.
  registry.set_npm_version("@agentclientprotocol/codex-acp", "latest");
  // The npm answer "latest" is not a strict semantic version, so the same codex record now fails.
  auto garbage = acp::acp_repin(codex, lookup);
  EXPECT_FALSE(garbage.ok());

  // A hand-made record whose arguments name no package known to the catalog. The error quotes the
  // command line it runs.
  acp::Record hand{.id = "mine", .name = "Mine", .command = "node", .args = {"a.js"}};
  EXPECT_EQ(acp::acp_repin(hand, lookup).error(),
            "'mine' pins no package this build's catalog carries (it runs `node a.js`) — `deza-vezi acp edit mine --arg "
            "…` changes it by hand");
  // Kimi runs a locally installed CLI with no package argument, so there is nothing to look up.
  acp::Record kimi = catalog_record("kimi");
  EXPECT_EQ(acp::acp_repin(kimi, lookup).error(),
            "'kimi' runs `kimi acp`, a CLI installed on this machine — nothing to re-pin here; update it with its own "
            "installer (https://github.com/MoonshotAI/kimi-cli)");
  // An unpinned catalog record is refused, and the error points to a forced install instead of a
  // repin.
  acp::Record bare = catalog_record("codex");
  EXPECT_EQ(acp::acp_repin(bare, lookup).error(),
            "'codex' does not pin `@agentclientprotocol/codex-acp` (it runs `npx -y @agentclientprotocol/codex-acp`) — "
            "`deza-vezi acp install codex --force` moves it onto the catalog's current adapter");
}

// pin_warning returns an empty string when it has no note. A note is given for a package run by
// npx or uvx without a version. A separate note is given for a codex adapter pin below 1.10.0,
// whatever the runner. The "/usr/bin/uvx.exe" case shows that a full path with an .exe suffix is
// still taken as uvx.
TEST(AcpPinWarning, NotesForUnpinnedRunnersAndObsoletePins) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"npx",
       {"-y", "@scope/pkg"},
       "note: '@scope/pkg' has no version — a restart may pull a newer adapter.\nPin it (e.g. @scope/pkg@1.2.3) to "
       "keep this node on a known one."},
      {"/usr/bin/uvx.exe",
       {"fast-agent-acp==0.3.0"},
       "note: 'fast-agent-acp==0.3.0' has no version — a restart may pull a newer adapter.\nPin it (e.g. "
       "fast-agent-acp==0.3.0@1.2.3) to keep this node on a known one."},
      {"uvx", {"pkg"}, "note: 'pkg' has no version — a restart may pull a newer adapter.\nPin it (e.g. pkg@1.2.3) "
                       "to keep this node on a known one."},
      {"npx", {"-y", "@scope/pkg@1.0.0"}, ""},
      {"npx", {"", "pkg"}, ""},
      {"node",
       {"x", "@agentclientprotocol/codex-acp@1.9.3"},
       "note: @agentclientprotocol/codex-acp@1.9.3 is obsolete: this adapter needs 1.10.0 or later — `deza-vezi acp "
       "update a` moves it"},
      {"npx", {"-y", "@agentclientprotocol/codex-acp@1.10.0"}, ""},
  };
  // The first argument is the agent id; it appears in the `acp update` suggestion of the obsolete
  // note.
  for (const Case& c : cases) EXPECT_EQ(acp::pin_warning("a", c.command, c.args), c.note) << c.command;
}

class AcpProfiles : public AcpEdits {};

// Uses lstat, so a symbolic link is not followed. Returns the permission bits including setuid,
// setgid and sticky, or 0 when the path cannot be stat'ed, so a missing directory fails a 0700
// check.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(AcpProfiles, AddRenameRemove) {
  using reda_vovu_zira::acp::profile::provider::Provider;
  // An inline array is read as it is, and rewritten as tables by the first edit.
  profile_.write("acp_profiles = [{ id = \"old\", name = \"Old\", provider = \"claude\", storage_id = "
                 "\"ABCDEF0123456789ABCDEF0123456789\" }]\n" +
                 golden("agents.toml"));
  auto listed = profiles::acp_profiles();
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);

  // Without a region, a kimi profile gets "global". A new profile has no agents.
  auto kimi = profiles::acp_profile_add("k1", "Kimi", Provider::kimi, std::nullopt);
  ASSERT_TRUE(kimi.ok()) << kimi.error();
  EXPECT_EQ(kimi->region, "global");
  EXPECT_TRUE(kimi->agents.empty());
  auto stored = profiles::acp_profile("k1");
  ASSERT_TRUE(stored.ok());
  // Each profile gets a storage directory named by its storage_id under acp-profiles. Both that
  // directory and acp-profiles itself are made with mode 0700.
  const auto dir = profile_.dir() / "acp-profiles" / stored->storage_id;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(profile_.dir() / "acp-profiles"), 0700u);

  // Refusals: nothing written, no directory made.
  const std::string before = profile_.read();
  // A claude profile refuses the "global" region that kimi accepts.
  EXPECT_EQ(profiles::acp_profile_add("c1", "C", Provider::claude, "global").error(),
            "auth_profile_invalid: unsupported region for this provider");
  // The id k1 is taken, so the add fails even though the name and region differ.
  EXPECT_EQ(profiles::acp_profile_add("k1", "Again", Provider::kimi, "mainland-cn").error(),
            "duplicate ACP profile id or storage identity");
  EXPECT_EQ(profiles::acp_profile_add("", "E", Provider::codex, std::nullopt).error(),
            "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit");
  // Ids are matched exactly: "K1" does not find k1.
  EXPECT_EQ(profiles::acp_profile_rename("K1", "x").error(), "auth_profile_unknown: no ACP profile 'K1'");
  // A name of a single space is refused as empty.
  EXPECT_EQ(profiles::acp_profile_rename("k1", " ").error(),
            "profile name must be non-empty, at most 160 bytes, without control characters");
  EXPECT_EQ(profile_.read(), before);
  std::size_t dirs = 0;
  // Only k1's directory exists. The refusals made none, and the inline "old" profile never got
  // one.
  for (const auto& e : std::filesystem::directory_iterator(profile_.dir() / "acp-profiles")) (void)e, ++dirs;
  EXPECT_EQ(dirs, 1u);

  // Rename keeps the id and the storage identity; the agents that use it come back.
  ASSERT_TRUE(acp::acp_set_enabled("claude", false).ok());
  acp::AcpEdits attach;
  attach.auth_profile_id = "old";
  auto made = acp::acp_edit("claude", attach);
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE(std::move(made->first).save().ok());
  auto renamed = profiles::acp_profile_rename("old", "Older");
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  // The rename result lists the agents that reference the profile.
  EXPECT_EQ(renamed->agents, (std::vector<std::string>{"claude"}));
  EXPECT_EQ(profiles::acp_profile("old")->storage_id, "ABCDEF0123456789ABCDEF0123456789");

  // Removal waits for the (switched off) agent to let go.
  EXPECT_EQ(profiles::acp_profile_remove("old").error(),
            "auth_profile_in_use: detach all agents before removing the profile");
  ASSERT_TRUE(profiles::acp_profile_remove("k1").ok());
  // Removing a profile drops its entry but leaves its storage directory on disk.
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(profiles::acp_profile("k1").error(), "auth_profile_unknown: no ACP profile 'k1'");

  // What the edits left.
  EXPECT_EQ(profile_.read(), golden("acp-profiles.toml"));
}

TEST_F(AcpProfiles, ListingsOfAProfileDirectoryWithoutAFile) {
  // With the config file deleted, listing is empty, lookup reports unknown, and neither call
  // creates the file.
  std::filesystem::remove(profile_.file());
  auto listed = profiles::acp_profiles();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(profiles::acp_profile("a").error(), "auth_profile_unknown: no ACP profile 'a'");
  EXPECT_FALSE(std::filesystem::exists(profile_.file()));
  profile_.write("[[acp_profiles]]\nid = \"a\"\nname = \"A\"\nprovider = \"claude\"\nstorage_id = "
                 "\"0123456789abcdef0123456789abcdef\"\nextra = 1\n");
  EXPECT_EQ(profiles::acp_profiles().error(), "invalid ACP profile configuration");
  profile_.write("[[acp_profiles]]\nid = \"a\"\nname = \"A\"\nprovider = \"claude\"\nstorage_id = "
                 "\"0123456789abcdef0123456789abcdef\"\n\n[[acp_agents]]\nname = \"no id\"\n");
  EXPECT_EQ(profiles::acp_profiles().error(), "invalid ACP agent references");
}

}  // namespace acp_edits_test
}  // namespace
