// Version pins in agents' arguments: found, judged, moved and stripped.
#include "acp/catalog/pin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/catalog/catalog.hpp"
#include "acp/registry.hpp"

namespace {
namespace pin_test {

namespace pin = reda_vovu_zira::acp::catalog::pin;
namespace reg = reda_vovu_zira::acp::registry;
using Strings = std::vector<std::string>;

// Package names of two catalog rows; the cases below expect them to match the rows with ids
// "codex" and "claude".
constexpr const char* kCodex = "@agentclientprotocol/codex-acp";
constexpr const char* kClaude = "@agentclientprotocol/claude-agent-acp";

std::string at(const char* package, const char* version) { return std::string(package) + "@" + version; }

// A one-agent registry with only id and version set. Registry ids such as "codex-acp" and
// "claude-acp" differ from the catalog row ids.
std::vector<reg::Agent> registry_with(const char* id, const char* version) {
  std::vector<reg::Agent> agents(1);
  agents[0].id = id;
  agents[0].version = version;
  return agents;
}

// Each case gives the arguments and, when a pin is expected, its argument index, version,
// separator and catalog row id. A null index means no pin, and the other fields go unchecked.
TEST(AcpPin, FindsTheFirstPinnedCatalogPackage) {
  struct Case {
    Strings args;
    std::optional<std::size_t> index;
    std::string version;
    std::string separator;
    std::string row;
  };
  const std::vector<Case> cases = {
      {{"-y", at(kCodex, "1.9.3")}, 1, "1.9.3", "@", "codex"},
      {{"fast-agent-acp==2.0.0", "-x"}, 0, "2.0.0", "==", "fast-agent"},
      // A bare package, a lone "@" or "==" pin nothing; the walk goes on.
      {{kCodex, std::string(kCodex) + "@", std::string(kCodex) + "==", at(kClaude, "0.5.1")}, 3, "0.5.1", "@", "claude"},
      {{at(kCodex, "1.0.0"), at(kClaude, "2.0.0")}, 0, "1.0.0", "@", "codex"},  // two pins: the first
      {{"kimi@1.0.0", "acp"}, std::nullopt, "", "", ""},  // manual rows never pin
      {{"opencode-aix@1"}, std::nullopt, "", "", ""},     // not the package, only its prefix
      {{"-y", "@qwen-code/qwen-code@1.2.3-beta.1", "--acp"}, 1, "1.2.3-beta.1", "@", "qwen"},
      {{}, std::nullopt, "", "", ""},
  };
  // The walk must skip flags, bare packages and empty pins, and stop at the first real pin; a
  // scoped package with a pre-release version splits after the package name.
  for (const auto& c : cases) {
    auto p = pin::pin_of(c.args);
    // ASSERT stops the test at the first case that pins when it should not, or the reverse.
    ASSERT_EQ(p.has_value(), c.index.has_value()) << c.args.size();
    if (!p) continue;
    EXPECT_EQ(p->index, *c.index);
    EXPECT_EQ(p->version, c.version);
    EXPECT_EQ(p->separator, c.separator);
    EXPECT_EQ(p->entry->id, c.row);
    // The package reported is the catalog row's package, not the argument text with its version.
    EXPECT_EQ(p->package, p->entry->package);
    // The pin carries the full argument list, which repinned and unpinned later rewrite at index.
    EXPECT_EQ(p->args, c.args);
  }
}

// Every version below codex's minimum yields "1.10.0": "1.9.99" sits below "1.10.0", so components
// compare as numbers, and the leading "v" and the two-part "0.1" are accepted.
TEST(AcpPin, ObsoleteOnlyForCodexBelowItsMinimum) {
  for (const char* v : {"1.9.3", "v1.9.9", "0.1", "1.9.99"}) {
    auto p = pin::pin_of({at(kCodex, v)});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->obsolete(), "1.10.0") << v;
    // Obsolete wins over a newer registry version.
    auto agents = registry_with("codex-acp", "9.0.0");
    // Obsolete takes priority in signal even when the registry offers 9.0.0.
    EXPECT_EQ(p->signal(&agents), (pin::PinSignal{pin::PinSignal::Kind::obsolete, "1.10.0"})) << v;
  }
  // "1.10" counts as equal to "1.10.0". These versions must pin, since the optional is
  // dereferenced unchecked.
  for (const char* v : {"1.10.0", "1.10", "2.0.0"}) EXPECT_FALSE(pin::pin_of({at(kCodex, v)})->obsolete()) << v;
  // The claude row has no minimum, so even 0.0.1 is not obsolete.
  EXPECT_FALSE(pin::pin_of({at(kClaude, "0.0.1")})->obsolete());
}

// behind returns the registry version only when it is strictly newer and the registry id matches
// the row.
TEST(AcpPin, BehindTheRegistryOnlyWhenItIsNewer) {
  auto p = pin::pin_of({"-y", at(kClaude, "0.5.1")});
  ASSERT_TRUE(p);
  auto newer = registry_with("claude-acp", "0.6.0");
  EXPECT_EQ(p->behind(newer), "0.6.0");
  EXPECT_EQ(p->signal(&newer), (pin::PinSignal{pin::PinSignal::Kind::behind, "0.6.0"}));
  // With no registry and no minimum for claude, signal has nothing to report.
  EXPECT_FALSE(p->signal(nullptr));
  for (const char* v : {"0.5.1", "0.4.0"}) {
    auto same = registry_with("claude-acp", v);
    EXPECT_FALSE(p->behind(same)) << v;
    EXPECT_FALSE(p->signal(&same)) << v;
  }
  // An agent under another registry id never counts, however new.
  EXPECT_FALSE(p->behind(registry_with("codex-acp", "9.9.9")));
  std::vector<reg::Agent> unversioned(1);
  unversioned[0].id = "claude-acp";
  // A matching agent with no version cannot put the pin behind.
  EXPECT_FALSE(p->behind(unversioned));
  // openclaw has no registry id: never behind.
  auto oc = pin::pin_of({"openclaw@1.0.0"});
  ASSERT_TRUE(oc);
  EXPECT_FALSE(oc->behind(registry_with("openclaw", "9.0.0")));
}

// repinned and unpinned rewrite only the pinned argument and leave every other argument in place.
TEST(AcpPin, RepinMovesOnlyForwardAndKeepsTheSeparator) {
  auto eq = pin::pin_of({"fast-agent-acp==2.0.0", "-x"});
  ASSERT_TRUE(eq);
  // The "==" separator is kept when the version changes.
  EXPECT_EQ(eq->repinned("2.1.0"), (Strings{"fast-agent-acp==2.1.0", "-x"}));
  // unpinned drops both separator and version and leaves the bare package.
  EXPECT_EQ(eq->unpinned(), (Strings{"fast-agent-acp", "-x"}));

  const Strings args = {"-y", at(kClaude, "0.5.1"), "--extra"};
  auto p = pin::pin_of(args);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->unpinned(), (Strings{"-y", kClaude, "--extra"}));

  // repin_to moves only to a strictly newer version; the outcome holds the new version and the one
  // it replaced.
  auto up = pin::repin_to(*p, "0.6.0");
  EXPECT_TRUE(up.moved());
  EXPECT_EQ(up.args, (Strings{"-y", at(kClaude, "0.6.0"), "--extra"}));
  EXPECT_EQ(up.outcome(), (pin::Repinned{"0.6.0", "0.5.1"}));

  // An equal or older target leaves the args untouched; the outcome reports the pinned version and
  // no previous one.
  for (const char* current : {"0.5.1", "0.4.0"}) {
    auto stay = pin::repin_to(*p, current);
    EXPECT_FALSE(stay.moved()) << current;
    EXPECT_EQ(stay.args, args) << current;
    EXPECT_EQ(stay.outcome(), (pin::Repinned{"0.5.1", std::nullopt})) << current;
  }
}

}  // namespace pin_test
}  // namespace
