// The launch identity: golden canonical texts and digests, and which changes
// of a launch move the binding (and its wide form).
#include <gtest/gtest.h>

#include "acp/agent/identity.hpp"
#include "acp/proc_spec.hpp"
#include "acp/record/context.hpp"

namespace identity_test {

namespace {

namespace acp = reda_vovu_zira::acp;
namespace identity = reda_vovu_zira::acp::agent::identity;

acp::ProcSpec claude_spec() {
  acp::ProcSpec s;
  s.command = "npx";
  s.args = {"-y", "@agentclientprotocol/claude-agent-acp@0.12.0"};
  // Given out of order on purpose: the canonical text sorts by name.
  s.env = {{"ZED", "1"}, {"LANG", "C.UTF-8"}, {"ANTHROPIC_MODEL", "opus"}};
  s.auth_profile_id = "work";
  s.profile = acp::profile::ResolvedProfile{acp::profile::provider::Provider::claude, std::nullopt,
                                            "/home/u/.deza-vezi/acp-profiles/work"};
  s.cwd = "/srv/project \"q\"";
  s.permission = acp::client::Permission::ask;
  return s;
}

const std::optional<std::string> kAdapter = "@agentclientprotocol/claude-agent-acp 0.12.0";

TEST(AcpLaunchIdentity, GoldenTextsAndDigests) {
  const auto spec = claude_spec();
  EXPECT_EQ(identity::canonical_text(spec, kAdapter, false, false),
            R"({"command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp"],"environment":{"ANTHROPIC_MODEL":"opus"},"profile_id":"work","profile":{"provider":"claude","region":null,"directory":"/home/u/.deza-vezi/acp-profiles/work"},"cwd":"/srv/project \"q\"","permission":"deny","adapter":"@agentclientprotocol/claude-agent-acp"})");
  EXPECT_EQ(identity::canonical_text(spec, kAdapter, true, false),
            R"({"command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp@0.12.0"],"environment":{"ANTHROPIC_MODEL":"opus","LANG":"C.UTF-8","ZED":"1"},"profile_id":"work","profile":{"provider":"claude","region":null,"directory":"/home/u/.deza-vezi/acp-profiles/work"},"cwd":"/srv/project \"q\"","permission":"deny","adapter":"@agentclientprotocol/claude-agent-acp 0.12.0"})");
  // This test process does not serve the service: "ask" binds as "deny".
  EXPECT_EQ(identity::binding_of(spec, kAdapter), "1bafa5dff9a66516f6d4777c25bfe00b7201d5eb676e5c2193453131e8e70105");
  EXPECT_EQ(identity::wide_binding_of(spec, kAdapter),
            "96c8417cc840327942a458d2723d6b57f4c68d4ac0492aee905c65b0c8e08747");
  // In the serving node "ask" stays "ask", so the binding differs.
  EXPECT_EQ(identity::canonical_text(spec, kAdapter, false, true),
            R"({"command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp"],"environment":{"ANTHROPIC_MODEL":"opus"},"profile_id":"work","profile":{"provider":"claude","region":null,"directory":"/home/u/.deza-vezi/acp-profiles/work"},"cwd":"/srv/project \"q\"","permission":"ask","adapter":"@agentclientprotocol/claude-agent-acp"})");

  acp::ProcSpec bare;
  bare.command = "my-agent";
  bare.cwd = "/tmp/x\ty";
  bare.permission = acp::client::Permission::allow;
  EXPECT_EQ(identity::canonical_text(bare, std::nullopt, false, false),
            R"({"command":"my-agent","args":[],"environment":{},"profile_id":null,"profile":null,"cwd":"/tmp/x\ty","permission":"allow","adapter":null})");
  EXPECT_EQ(identity::binding_of(bare, std::nullopt), "1f9f512a47a8675733ba3b4f14a20ad902696dc72a6123105fe59657ee3b0c64");
  // Nothing pinned, no other environment, no adapter version: both forms agree.
  EXPECT_EQ(identity::binding_of(bare, std::nullopt), identity::wide_binding_of(bare, std::nullopt));
  EXPECT_EQ(identity::binding_of(bare, "solo"), identity::wide_binding_of(bare, "solo"));
}

TEST(AcpLaunchIdentity, WhatMovesTheBinding) {
  const auto base = claude_spec();
  const auto binding = identity::binding_of(base, kAdapter);
  const auto wide = identity::wide_binding_of(base, kAdapter);

  auto unrelated = base;
  unrelated.env["LANG"] = "de_DE.UTF-8";
  EXPECT_EQ(identity::binding_of(unrelated, kAdapter), binding);
  EXPECT_NE(identity::wide_binding_of(unrelated, kAdapter), wide);

  auto key = base;
  key.env["ANTHROPIC_MODEL"] = "sonnet";
  EXPECT_NE(identity::binding_of(key, kAdapter), binding);

  // The adapter moves to its next pinned version: same binding, new wide form.
  auto updated = base;
  updated.args[1] = "@agentclientprotocol/claude-agent-acp@0.13.0";
  const std::optional<std::string> next = "@agentclientprotocol/claude-agent-acp 0.13.0";
  EXPECT_EQ(identity::binding_of(updated, next), binding);
  EXPECT_NE(identity::wide_binding_of(updated, next), wide);

  for (auto change : {+[](acp::ProcSpec& s) { s.profile->region = "eu"; },
                      +[](acp::ProcSpec& s) { s.cwd = "/srv/other"; },
                      +[](acp::ProcSpec& s) { s.permission = acp::client::Permission::allow; },
                      +[](acp::ProcSpec& s) { s.command = "bunx"; },
                      +[](acp::ProcSpec& s) { s.auth_profile_id = "home"; }}) {
    auto changed = base;
    change(changed);
    EXPECT_NE(identity::binding_of(changed, kAdapter), binding);
  }
  // An adapter name change moves it; an adapter text without a blank is its own name.
  EXPECT_NE(identity::binding_of(base, std::optional<std::string>("other-adapter 0.12.0")), binding);
  EXPECT_NE(identity::canonical_text(base, std::optional<std::string>("solo"), false, false).find(R"("adapter":"solo")"),
            std::string::npos);
}

TEST(AcpLaunchIdentity, RepeatedAndAlternatingLaunchesEachGetTheirOwnDigest) {
  // Launches that differ only where a remembered digest could go stale: the
  // bytes of a path that names the same directory, an entry of the
  // environment, the region, the adapter, and the wide form of the same launch.
  std::vector<std::pair<acp::ProcSpec, std::optional<std::string>>> launches;
  launches.emplace_back(claude_spec(), kAdapter);
  launches.emplace_back(claude_spec(), kAdapter);
  launches.back().first.cwd = "/srv//project \"q\"";
  launches.emplace_back(claude_spec(), kAdapter);
  launches.back().first.env["ANTHROPIC_MODEL"] = "sonnet";
  launches.emplace_back(claude_spec(), kAdapter);
  launches.back().first.profile->region = "eu";
  launches.emplace_back(claude_spec(), kAdapter);
  launches.back().first.profile->directory = "/home/u/.deza-vezi/acp-profiles//work";
  launches.emplace_back(claude_spec(), std::nullopt);
  launches.emplace_back(claude_spec(), "other-adapter 0.12.0");
  for (int round = 0; round < 2; ++round) {
    for (const auto& [spec, adapter] : launches) {
      const auto text = identity::canonical_text(spec, adapter, false, false);
      const auto wide = identity::canonical_text(spec, adapter, true, false);
      EXPECT_EQ(identity::binding_of(spec, adapter), acp::record::context::sha256_hex(text)) << text;
      EXPECT_EQ(identity::binding_of(spec, adapter), acp::record::context::sha256_hex(text)) << text;
      EXPECT_EQ(identity::wide_binding_of(spec, adapter), acp::record::context::sha256_hex(wide)) << wide;
    }
  }
}

}  // namespace

}  // namespace identity_test
