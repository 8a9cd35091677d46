// The dossier's JSON form without an agent: the exact bytes written, the
// positional array form, the decoder's texts for every defect, a path that is
// not UTF-8, and the Released session a dossier becomes.
#include <gtest/gtest.h>

#include "acp/agent/restore.hpp"
#include "acp/agent/session.hpp"
#include "json.hpp"
#include "rt/runtime.hpp"

namespace agent_dossier_test {

namespace agent = reda_vovu_zira::acp::agent;
namespace restore = reda_vovu_zira::acp::agent::restore;
namespace rt = reda_vovu_zira::rt;
using reda_vovu_zira::json::Json;
using reda_vovu_zira::acp::session::SessionConfig;

// The sample fills every member, optional ones included, so the golden text covers the whole form;
// `system_prompt` is null but still written.
restore::Dossier sample() {
  restore::Dossier d;
  d.id = "sess-1";
  d.process_id = 4242;
  d.opened.cwd = "/work/project";
  d.opened.additional = {"/work/lib"};
  d.opened.mcp_servers = {Json{{"type", "http"}, {"name", "docs"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", Json::array()}}};
  d.roots = {agent::roots::Identity{"/work/project", "/real/project", 2049, 77}};
  d.applied.mode = "plan";
  // Recorded out of order: written sorted.
  d.applied.options["model"] = Json{{"value", "m1"}};
  d.applied.options["effort"] = Json{{"value", "low"}};
  d.briefing = "Be brief.";
  d.config = SessionConfig{Json::array(), std::nullopt};
  d.instance = "inst-1";
  d.adapter_version = "1.2.3";
  d.system_prompt = std::nullopt;
  return d;
}

// Members appear in declaration order, option names are sorted, and absent optionals are written
// as null.
constexpr const char* kGolden =
    R"({"id":"sess-1","process_id":4242,"opened":{"cwd":"/work/project","additional":["/work/lib"],)"
    R"("mcp_servers":[{"type":"http","name":"docs","url":"http://127.0.0.1:9/mcp","headers":[]}]},)"
    R"("roots":[{"path":"/work/project","canonical":"/real/project","device":2049,"inode":77}],)"
    R"("applied":{"mode":"plan","options":{"effort":{"value":"low"},"model":{"value":"m1"}}},)"
    R"("briefing":"Be brief.","config":{"config_options":[],"modes":null},"instance":"inst-1",)"
    R"("adapter_version":"1.2.3","system_prompt":null})";

TEST(AcpAgentDossier, GoldenBytesAndRoundTrip) {
  auto encoded = sample().encode();
  ASSERT_TRUE(encoded.ok()) << encoded.error();
  // The encoded form is compared byte for byte after compaction, then decoded back to check that
  // nothing is lost.
  EXPECT_EQ(reda_vovu_zira::json::compact(*encoded), kGolden);
  auto decoded = restore::Dossier::decode(*encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, sample());
}

// Positional form: id, process id, opened as [cwd, additional, servers], roots as four-element
// identities, applied as [mode, options], briefing, config; here instance, adapter version and
// system prompt are left off.
TEST(AcpAgentDossier, ArrayFormAndOptionalMembers) {
  // The positional form; the last three members may be left out.
  auto array = Json::parse(
      R"(["s", 7, ["/p", [], []], [["/p", "/p", 1, 2]], [null, {}], null, {"config_options": null, "modes": null}])");
  auto d = restore::Dossier::decode(array);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->id, "s");
  EXPECT_EQ(d->process_id, 7u);
  // The fourth element of an identity array is its inode.
  EXPECT_EQ(d->roots.at(0).inode, 2u);
  EXPECT_FALSE(d->instance);
  EXPECT_FALSE(d->adapter_version);
  EXPECT_FALSE(d->system_prompt);
  // The object form without the optional members, and with unknown ones.
  auto object = Json::parse(
      R"({"id":"s","process_id":7,"opened":{"cwd":"/p","additional":[],"mcp_servers":[]},"roots":[],)"
      R"("applied":{"options":{}},"config":{},"extra":true})");
  // Missing briefing, mode and instance decode as absent, and the unknown "extra" member is
  // ignored rather than rejected.
  auto o = restore::Dossier::decode(object);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_FALSE(o->briefing);
  EXPECT_FALSE(o->applied.mode);
  EXPECT_FALSE(o->instance);
}

TEST(AcpAgentDossier, DecodeErrorsNameTheStruct) {
  const std::string ok_opened = R"({"cwd":"/p","additional":[],"mcp_servers":[]})";
  // Builds a valid dossier object with `members` spliced in before the closing brace, so each
  // value must begin with a comma.
  auto with = [&](const std::string& members) {
    return Json::parse(R"({"id":"s","process_id":7,"opened":)" + ok_opened + R"(,"roots":[],"applied":{"options":{}},)" +
                       R"("config":{})" + members + "}");
  };
  struct Case {
    const char* name;
    Json value;
    std::string error;
  };
  // Each case breaks one rule: process ids must fit in 32 unsigned bits, identity and applied
  // arrays must have exactly their element counts, and the dossier array must hold between 7 and
  // 10 elements.
  const std::vector<Case> cases = {
      {"not an object", Json("x"), "invalid type: string \"x\", expected struct Dossier"},
      {"missing config",
       Json::parse(R"({"id":"s","process_id":7,"opened":)" + ok_opened + R"(,"roots":[],"applied":{"options":{}}})"),
       "missing field `config`"},
      {"negative process id", Json::parse(R"({"id":"s","process_id":-1,"opened":)" + ok_opened +
                                          R"(,"roots":[],"applied":{"options":{}},"config":{}})"),
       "invalid value: integer `-1`, expected u32"},
      {"process id above 32 bits", Json::parse(R"({"id":"s","process_id":4294967296,"opened":)" + ok_opened +
                                               R"(,"roots":[],"applied":{"options":{}},"config":{}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"opened not an object", Json::parse(R"({"id":"s","process_id":7,"opened":5,"roots":[],)"
                                           R"("applied":{"options":{}},"config":{}})"),
       "invalid type: integer `5`, expected struct Opened"},
      {"identity missing inode", Json::parse(R"({"id":"s","process_id":7,"opened":)" + ok_opened +
                                             R"(,"roots":[{"path":"/p","canonical":"/p","device":1}],)"
                                             R"("applied":{"options":{}},"config":{}})"),
       "missing field `inode`"},
      {"identity array too short", Json::parse(R"({"id":"s","process_id":7,"opened":)" + ok_opened +
                                               R"(,"roots":[["/p","/p",1]],"applied":{"options":{}},"config":{}})"),
       "invalid length 3, expected struct Identity with 4 elements"},
      {"applied without options", Json::parse(R"({"id":"s","process_id":7,"opened":)" + ok_opened +
                                              R"(,"roots":[],"applied":{"mode":"x"},"config":{}})"),
       "missing field `options`"},
      {"applied array of one", Json::parse(R"({"id":"s","process_id":7,"opened":)" + ok_opened +
                                           R"(,"roots":[],"applied":["x"],"config":{}})"),
       "invalid length 1, expected struct Applied with 2 elements"},
      {"briefing a number", with(R"(,"briefing":3)"), "invalid type: integer `3`, expected a string"},
      {"dossier array too long", Json::parse(R"(["s",7,[],[],[],null,{},null,null,null,null])"),
       "invalid length 11, expected fewer elements in array"},
      {"dossier array without briefing", Json::parse(R"(["s",7,["/p",[],[]],[],[null,{}]])"),
       "invalid length 5, expected struct Dossier with 10 elements"},
  };
  for (const auto& c : cases) {
    // The case name appears in any failure report, since the loop stops at the first failing case.
    SCOPED_TRACE(c.name);
    auto d = restore::Dossier::decode(c.value);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), c.error);
  }
}

TEST(AcpAgentDossier, PathThatIsNotUtf8CannotBeWritten) {
  auto d = sample();
  // Byte 0xff can never appear in UTF-8, so this path cannot be written as JSON text and encoding
  // fails instead of writing it.
  d.opened.additional.push_back(std::filesystem::path(std::string("/tmp/bad\xff")));
  auto encoded = d.encode();
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error(), "path contains invalid UTF-8 characters");
}

TEST(AcpAgentDossier, IntoSessionIsReleasedAndKeepsTheBriefing) {
  // into_session returns the session together with its config; the session's state is read through
  // awaitable accessors, hence the runtime below.
  auto [session, config] = sample().into_session();
  EXPECT_EQ(session->id, "sess-1");
  EXPECT_EQ(session->opened.cwd, "/work/project");
  EXPECT_EQ(config, (SessionConfig{Json::array(), std::nullopt}));
  rt::Runtime runtime;
  runtime.block_on([](boost::asio::any_io_executor, std::shared_ptr<agent::Session> s) -> boost::asio::awaitable<void> {
    // A dossier becomes a session in the released state, keeping the briefing and applied mode it
    // recorded.
    EXPECT_TRUE((co_await s->life()).is_released());
    EXPECT_EQ(co_await s->briefing(), "Be brief.");
    EXPECT_EQ((co_await s->applied()).mode, "plan");
  }(runtime.executor(), session));
}

}  // namespace agent_dossier_test
