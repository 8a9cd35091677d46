// Pending edits: a dry run inspected without the lock, re-applied at save
// time to the file as it is then.
#include <gtest/gtest.h>

#include <string>

#include "edit/doc.hpp"
#include "edit/pending.hpp"
#include "edit/support.hpp"
#include "lock.hpp"

namespace pending_test {

namespace {

using deza_vezi::edit::Pending;
using deza_vezi::edit::doc::Doc;
using reda_vovu_zira::Result;
using reda_vovu_zira::toml::entry;
using reda_vovu_zira::toml::Value;

// Tests Pending, which runs an edit on a loaded copy of the settings document as a dry run,
// without the lock and without writing, and returns it paired with the edit's result. save() takes
// the lock, reloads the file as it is now, and runs the same edit again. It then writes only if
// the callback, given the edit's new result, returns true, and the lock is free again afterwards.
// The fixture points DEZA_VEZI_DIR at a fresh profile holding agent 'a' off and agent 'b' on.
const std::string kAgents =
    "# agents\n"
    "[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"run-a\"\nenabled = false\n\n"
    "[[acp_agents]]\nid = \"b\"\nname = \"B\"\ncommand = \"run-b\"\nenabled = true\n";

// Switches agent `id` on; reports whether it was off before. Fails for an unknown agent.
auto switch_on(std::string id) {
  // id is captured by value because the edit is run again at save time, after switch_on has
  // returned.
  return [id](Doc& d) -> Result<bool> {
    auto index = d.doc.find_table({}, "acp_agents", "id", id);
    if (!index) return reda_vovu_zira::fail("no ACP agent with id '{}'", id);
    const Value* was = d.doc.get(entry("acp_agents", *index), "enabled");
    // A missing or non-boolean enabled counts as off.
    bool was_on = was && was->as_bool().value_or(false);
    DV_TRY(d.doc.set(entry("acp_agents", *index), "enabled", Value(true)));
    // True means the switch changed something; the callbacks in these tests treat that as 'write'.
    return !was_on;
  };
}

class PendingEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("DEZA_VEZI_DIR", profile_.dir().string());
    profile_.write(kAgents);
  }
  // The lock is free: another writer gets it at once.
  bool lock_free() const { return deza_vezi::lock::wait(profile_.lock(), std::chrono::milliseconds(0)).ok(); }

  edit_test::Profile profile_;
  testkit::EnvGuard env_;
};

TEST_F(PendingEdit, DryRunHoldsNoLockAndWritesNothing) {
  auto made = Pending::create(switch_on("a"), [](bool changed) { return changed; });
  ASSERT_TRUE(made.ok()) << made.error();
  auto& [pending, was_off] = made.value();
  EXPECT_TRUE(was_off);
  EXPECT_TRUE(pending.switch_of("a"));
  EXPECT_EQ(profile_.read(), kAgents);
  EXPECT_TRUE(lock_free());
  {
    // Destroying an unsaved Pending must neither write the file nor leave the lock held.
    Pending dropped = std::move(pending);
  }
  EXPECT_EQ(profile_.read(), kAgents);
  EXPECT_TRUE(lock_free());
}

TEST_F(PendingEdit, SaveReappliesTheEditToTheFileAsItIsThen) {
  auto made = Pending::create(switch_on("a"), [](bool changed) { return changed; });
  ASSERT_TRUE(made.ok()) << made.error();
  // Another writer changes the file in between.
  {
    // A second writer loads, edits and saves between create and save. The pending edit is then
    // applied on top of that change, so both survive.
    auto d = deza_vezi::edit::doc::load_doc();
    ASSERT_TRUE(d.ok()) << d.error();
    ASSERT_TRUE(d->doc.set({}, "acp_enabled", Value(false)).ok());
    ASSERT_TRUE(std::move(*d).save().ok());
  }
  auto saved = std::move(made->first).save();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(profile_.read(),
            "acp_enabled = false\n\n# agents\n"
            "[[acp_agents]]\nid = \"a\"\nname = \"A\"\ncommand = \"run-a\"\nenabled = true\n\n"
            "[[acp_agents]]\nid = \"b\"\nname = \"B\"\ncommand = \"run-b\"\nenabled = true\n");
  EXPECT_TRUE(lock_free());
}

TEST_F(PendingEdit, SaveWritesNothingWhenTheReappliedEditHasNothingToWrite) {
  auto made = Pending::create(switch_on("a"), [](bool changed) { return changed; });
  ASSERT_TRUE(made.ok()) << made.error();
  // Someone else switched it on meanwhile, in their own layout.
  const std::string theirs = kAgents.substr(0, kAgents.find("enabled = false")) + "enabled=true  # theirs\n" +
                             kAgents.substr(kAgents.find("enabled = false") + 16);
  profile_.write(theirs);
  ASSERT_TRUE(std::move(made->first).save().ok());
  EXPECT_EQ(profile_.read(), theirs);
  EXPECT_TRUE(lock_free());
}

TEST_F(PendingEdit, SaveFailsWithTheEditsTextWhenItNoLongerApplies) {
  // The callback always says write, so only the edit failing on the reloaded file can stop the
  // save; that error is returned unchanged.
  auto made = Pending::create(switch_on("a"), [](bool) { return true; });
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string without_a = "# agents\n[[acp_agents]]\nid = \"b\"\nname = \"B\"\ncommand = \"run-b\"\nenabled = true\n";
  profile_.write(without_a);
  auto saved = std::move(made->first).save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "no ACP agent with id 'a'");
  EXPECT_EQ(profile_.read(), without_a);
  EXPECT_TRUE(lock_free());

  // An edit that fails on its dry run makes create fail with the edit's own error, and it takes no
  // lock.
  auto refused = Pending::create(switch_on("zz"), [](bool) { return true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no ACP agent with id 'zz'");
  EXPECT_TRUE(lock_free());
}

TEST_F(PendingEdit, AgentReadsTheEditedDocumentAsTheNodeDoes) {
  auto made = Pending::create(switch_on("a"), [](bool) { return true; });
  ASSERT_TRUE(made.ok()) << made.error();
  // agent() parses the edited, unsaved document as the node does, so 'a' already reads as enabled.
  // The lookup is case-sensitive.
  auto a = made->first.agent("a");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->id, "a");
  EXPECT_TRUE(a->enabled);
  auto missing = made->first.agent("A");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no ACP agent with id 'A' in the edited config");

  // An edit that leaves a key of the wrong type.
  auto wrong = Pending::create(
      [](Doc& d) -> Result<int> {
        // Gives agent b an integer command, which the node's reader rejects; agent() reports that,
        // and the file stays untouched.
        DV_TRY(d.doc.set(entry("acp_agents", 1), "command", Value(std::int64_t{5})));
        return 0;
      },
      [](int) { return true; });
  ASSERT_TRUE(wrong.ok()) << wrong.error();
  auto b = wrong->first.agent("b");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().rfind("the config does not parse as the node reads it: ", 0), 0u) << b.error();
  EXPECT_EQ(profile_.read(), kAgents);
}

// switch_of is true only when the first [[acp_agents]] table with a string id equal to the
// argument has enabled as boolean true. Integer ids, text values, a missing key, and agents
// written as an inline array all give false.
TEST_F(PendingEdit, SwitchOfReadsOnlyBooleanSwitchesOfStringIds) {
  profile_.write(
      "[[acp_agents]]\nid = 1\nenabled = true\n\n"
      "[[acp_agents]]\nid = \"on\"\nenabled = true\n\n"
      "[[acp_agents]]\nid = \"text\"\nenabled = \"true\"\n\n"
      "[[acp_agents]]\nid = \"none\"\n\n"
      "[[acp_agents]]\nid = \"on\"\nenabled = false\n");
  // A do-nothing edit, used only to inspect the file through switch_of.
  auto made = Pending::create([](Doc&) -> Result<int> { return 0; }, [](int) { return false; });
  ASSERT_TRUE(made.ok()) << made.error();
  const Pending& p = made->first;
  EXPECT_TRUE(p.switch_of("on"));  // the first match counts
  EXPECT_FALSE(p.switch_of("1"));
  EXPECT_FALSE(p.switch_of("text"));
  EXPECT_FALSE(p.switch_of("none"));
  EXPECT_FALSE(p.switch_of("absent"));

  profile_.write("acp_agents = [{ id = \"on\", enabled = true }]\n");
  auto inline_made = Pending::create([](Doc&) -> Result<int> { return 0; }, [](int) { return false; });
  ASSERT_TRUE(inline_made.ok()) << inline_made.error();
  EXPECT_FALSE(inline_made->first.switch_of("on"));
}

}  // namespace

}  // namespace pending_test
