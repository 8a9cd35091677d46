// The service's answers to pairing: the pair init answer, a claim's answer,
// the agent list that checks a pasted key, and the text of a refused token
// check, one input read as each. An answer that reads is written back (in
// another member order, with members the reader does not know) and reads
// again to the same values; a pair token read is a usable path segment and
// a claimed token a usable key; a refused answer gets the reader's error
// under its own prefix; the text of a refusal holds the answer only when it
// is UTF-8 text, and is always UTF-8 text itself.
#include <string>

#include "agents.hpp"
#include "check.hpp"
#include "http/request.hpp"
#include "json.hpp"
#include "pair/pair.hpp"
#include "utf8.hpp"

namespace agents = reda_vovu_zira::agents;
namespace json = reda_vovu_zira::json;
namespace pair = deza_vezi::pair;
namespace utf8 = reda_vovu_zira::utf8;

namespace {

void check_refused(const std::string& error, std::string_view prefix) {
  FUZZ_CHECK(error.starts_with(prefix) && error.size() > prefix.size());
}

void check_init(std::string_view text) {
  auto init = pair::decode_init(text);
  if (!init.ok()) {
    check_refused(init.error(), "pair init decode: ");
    return;
  }
  FUZZ_CHECK(reda_vovu_zira::http::path_segment(init->pair_token).has_value());
  const json::Json back = {{"pair_url", init->pair_url}, {"expires_in", 600}, {"pair_code", init->pair_code},
                           {"pair_token", init->pair_token}};
  auto again = pair::decode_init(json::compact(back));
  FUZZ_CHECK(again.ok() && again->pair_token == init->pair_token && again->pair_code == init->pair_code &&
             again->pair_url == init->pair_url);
}

void check_claim(std::string_view text) {
  auto claim = pair::decode_claim(text);
  if (!claim.ok()) {
    check_refused(claim.error(), "pair claim decode: ");
    return;
  }
  if (claim->token) FUZZ_CHECK(agents::usable_token(*claim->token));
  json::Json back = {{"token", claim->token ? json::Json(*claim->token) : json::Json(nullptr)},
                     {"status", claim->status}};
  auto again = pair::decode_claim(json::compact(back));
  FUZZ_CHECK(again.ok() && again->status == claim->status && again->token == claim->token);
  if (!claim->token) {
    back.erase("token");
    again = pair::decode_claim(json::compact(back));
    FUZZ_CHECK(again.ok() && again->status == claim->status && !again->token);
  }
}

json::Json agent_json(const agents::AgentInfo& a) {
  json::Json o = {{"name", a.name}, {"id", a.id}, {"description", "written back"}};
  auto opt = [&](const char* key, const std::optional<std::string>& v) {
    o[key] = v ? json::Json(*v) : json::Json(nullptr);
  };
  opt("acp_agent_id", a.acp_agent_id);
  opt("channel_type", a.channel_type);
  opt("radi_device_id", a.radi_device_id);
  opt("model", a.model);
  return o;
}

void check_agent_list(std::string_view text) {
  auto list = agents::decode_list(text);
  if (!list.ok()) {
    check_refused(list.error(), "decode agents: ");
  } else {
    json::Json entries = json::Json::array();
    for (const auto& a : *list) entries.push_back(agent_json(a));
    auto again = agents::decode_list(json::compact(json::Json{{"agents", entries}}));
    FUZZ_CHECK(again.ok() && *again == *list);
  }
  auto agent = agents::decode_agent(text);
  if (!agent.ok()) {
    check_refused(agent.error(), "decode agent: ");
    return;
  }
  auto again = agents::decode_agent(json::compact(agent_json(*agent)));
  FUZZ_CHECK(again.ok() && *again == *agent);
}

void check_refusal_text(std::string_view body) {
  const bool text = utf8::valid(body);
  for (const long status : {400L, 401L, 404L, 500L}) {
    const std::string e = agents::map_err(status, body);
    const std::string head = "agent request failed (" + std::to_string(status) + "): ";
    FUZZ_CHECK(e.starts_with(head) && utf8::valid(e));
    FUZZ_CHECK(text ? e.compare(head.size(), body.size(), body) == 0 : e.size() == head.size() || e[head.size()] == ' ');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check_init(text);
  check_claim(text);
  check_agent_list(text);
  check_refusal_text(text);
  return 0;
}
