// The `agent` commands through the test build of the program against the
// test service's agents API: exact output, errors and what was sent.
#include <gtest/gtest.h>

#include "json.hpp"
#include "pair/support.hpp"

namespace agent_command_test {

namespace {

using namespace pair_test;
using reda_vovu_zira::json::Json;

// One Bench carries through all steps in order: each relies on the token, agents and faults set by
// the steps before it.
TEST(AgentCommands, CreateUpdateListRemove) {
  Bench b;
  // The configured transcribe_model is what `agent list` later shows in the model column of this
  // device's transcription agent.
  b.write_config("token_store = \"file\"\ntranscribe_model = \"parakeet-tdt-0.6b-v3\"\n");
  auto r = b.run({"agent", "list"});
  // Before any token is stored the command fails with status 1 and the pairing hint.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not paired — run `deza-vezi pair` first\n");
  r = b.run({"agent", "create"});
  EXPECT_EQ(r.err, "error: specify the agent kind: -i (inference) or -t (transcription)\n");

  // A key issued by the test service, so the later requests are accepted.
  b.store_token(b.api.issue_key());
  r = b.run({"agent", "list"});
  EXPECT_EQ(r.out, "no agents (create one with `deza-vezi agent create -i` or `-t`)\n");
  r = b.run({"agent", "create", "-i"});
  EXPECT_EQ(r.err, "error: no model configured — set one with `deza-vezi config set model <id>`\n");

  // `--thinking low` is given, yet the body checked below holds only the language in
  // transcription_config.
  r = b.run({"agent", "create", "-t", "--language", "fr", "--thinking", "low"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created radi transcription agent “test node transcription” (agt-1) on this device — your "
                   "meetings transcribe here.\n");
  // A second `create -t` finds the agent already targeting this device and creates none.
  r = b.run({"agent", "create", "-t"});
  EXPECT_EQ(r.out, "A transcription agent already targets this device: test node transcription (agt-1)\n");
  // The device-id file may end with a newline; only its first line is compared with
  // radi_device_id.
  const auto id = slurp(b.dir / "device-id");
  const auto posted = b.api.agents().at(0);
  const std::string want_posted =
      R"({"id":"agt-1","name":"test node transcription","description":"Autogen by deza-vezi","radi_device_id":")" +
      std::string(id.substr(0, id.find('\n'))) +
      R"(","channel_type":"transcription","transcription_config":{"language":"fr"}})";
  EXPECT_EQ(reda_vovu_zira::json::compact(posted), want_posted);

  r = b.run({"agent", "update", "-t"});
  EXPECT_EQ(r.err, "error: nothing to update — pass --name and/or --language\n");
  r = b.run({"agent", "update", "-i", "--name", "x"});
  EXPECT_EQ(r.err, "error: no radi agent for this device — create one with `deza-vezi agent create -i`\n");
  r = b.run({"agent", "update", "-t", "--name", "Salle de réunion"});
  EXPECT_EQ(r.out, "Updated transcription agent Salle de réunion (agt-1).\n");

  // Another device's agent and an ACP front share a name with nothing of ours.
  auto all = b.api.agents();
  // agt-9 is pinned to another device and gets no marker; agt-8 has an acp_agent_id and no device,
  // so it gets ○, kind acp and "- (claude)" as model.
  all.push_back({{"id", "agt-9"}, {"name", "twin"}, {"radi_device_id", "other"}, {"model", "qwen"}});
  all.push_back({{"id", "agt-8"}, {"name", "twin"}, {"acp_agent_id", "claude"}});
  b.api.set_agents(all);
  r = b.run({"agent", "list"});
  // Only the inference footnote appears, since agt-1 is this device's transcription agent.
  EXPECT_EQ(r.out,
            "● = pinned to this device   ○ = your radi (any device)\n\n"
            "● transcription  Salle de réunion           parakeet-tdt-0.6b-v3   agt-1\n"
            "  inference      twin                       qwen                   agt-9\n"
            "○ acp            twin                       - (claude)             agt-8\n"
            "\n(no inference agent for this device — `deza-vezi agent create -i`)\n");
  r = b.run({"agent", "rm", "twin"});
  EXPECT_EQ(r.err, "error: several agents are named 'twin' — pass the id (see `deza-vezi agent list`)\n");
  r = b.run({"agent", "rm", "nobody"});
  EXPECT_EQ(r.err, "error: no agent with id or name 'nobody' — see `deza-vezi agent list`\n");
  r = b.run({"agent", "rm", "agt-9"});
  EXPECT_EQ(r.out, "Deleted agent twin (agt-9).\n");
  // agt-1 and agt-8 remain after deleting agt-9.
  EXPECT_EQ(b.api.agents().size(), 2u);

  // Faults of the service end the command with the client's texts.
  b.api.fault(testkit::ApiRoute::agents, testkit::HttpResponse::text(401, "no"));
  r = b.run({"agent", "list"});
  EXPECT_EQ(r.err, "error: agent request failed (401): no\n");
  b.api.fault(testkit::ApiRoute::agents, testkit::HttpResponse::json(200, {{"items", Json::array()}}));
  r = b.run({"agent", "list"});
  // A 200 answer without the `agents` field ends in the decode error rather than a request error.
  EXPECT_EQ(r.err, "error: decode agents: missing field `agents`\n");
  // DEZA_VEZI_TOKEN wins over the stored token.
  b.extra_env = {"DEZA_VEZI_TOKEN=zolt_not_known"};
  r = b.run({"agent", "list"});
  // The unknown environment token is sent instead of the stored key and is refused with 401.
  EXPECT_EQ(r.err, "error: agent request failed (401): {\"error\":\"unauthorized\"}\n");
}

}  // namespace

}  // namespace agent_command_test
