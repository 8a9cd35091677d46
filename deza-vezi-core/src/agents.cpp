/*
 * Wraps the account's agents HTTP API in blocking calls that return Result values. Every network
 * call goes through authed, which checks the token before any request is built, and through
 * exchange, which turns a missing answer or an error status into one map_err sentence;
 * token_status alone sends by itself. Answers pass through decode_list or decode_agent, and both
 * use agent_of to check each entry. The create calls list the agents first and POST only when none
 * of the requested kind is pinned to the device, while update and delete first reduce the agent id
 * to a single path segment.
 */
#include "agents.hpp"

#include "host/text.hpp"
#include "http/request.hpp"
#include "json.hpp"
#include "utf8.hpp"

namespace reda_vovu_zira::agents {
namespace {

using json::Json;

// The limit counts bytes, not code points, because usable_token compares it with token.size().
constexpr std::size_t MAX_TOKEN = 4096;

http::Limits limits() { return {}; }  // 5 s connect, 10 s per read, 16 MiB

// The code point at `i` of valid UTF-8 text and its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // The lead byte gives the length: below 0x80 one byte, 0xF0 and up four, 0xE0 and up three, else
  // two, and each continuation byte adds its low six bits; "é" as 0xC3 0xA9 gives (0x03 << 6) |
  // 0x29 = 0xE9. Nothing is bounds-checked, so the text must already have passed utf8::valid.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  std::uint32_t cp = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// Refuses space and the C0 controls (up to 0x20), DEL, the C1 controls and no-break space (0x7F to
// 0xA0), the Unicode spaces U+2000 to U+200A, the listed separators and spaces, and the byte order
// mark U+FEFF.
bool space_or_control(std::uint32_t cp) {
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;
  switch (cp) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// An absent or null member gives nullopt and leaves `error` alone; a member of another type also
// gives nullopt but overwrites `error`, so only the last bad member's message survives.
std::optional<std::string> opt_text(const Json& obj, const char* key, std::string& error) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    error = fmt::format("member '{}' is not a string", key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

Result<AgentInfo> agent_of(const Json& v) {
  if (!v.is_object()) return fail("an agent is not an object");
  AgentInfo a;
  // The ternary picks the field by the key's first letter: only "id" starts with 'i'.
  for (const char* key : {"id", "name"}) {
    const auto it = v.find(key);
    if (it == v.end()) return fail("missing field `{}`", key);
    if (!it->is_string()) return fail("member '{}' is not a string", key);
    (key[0] == 'i' ? a.id : a.name) = it->get<std::string>();
  }
  // The four optional members share one error string and it is checked only once, after all four
  // reads, so a bad "model" is still reported when later members are fine.
  std::string error;
  a.model = opt_text(v, "model", error);
  a.radi_device_id = opt_text(v, "radi_device_id", error);
  a.channel_type = opt_text(v, "channel_type", error);
  a.acp_agent_id = opt_text(v, "acp_agent_id", error);
  if (!error.empty()) return fail("{}", error);
  return a;
}

// No separator is added, so an api_url ending in "/" gives a double slash before "me".
std::string url_of(std::string_view api_url, std::string_view path) { return fmt::format("{}{}", api_url, path); }

Result<http::Request> authed(std::string method, std::string url, std::string_view token) {
  // The check comes first, so a token holding a line break or a space never reaches the
  // Authorization header.
  if (!usable_token(token))
    return fail(
        "agent request failed: the API token holds white space or a control character, or is longer than 4096 "
        "bytes");
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  return r;
}

// Sends and turns a missing answer or an error status into map_err's text.
Result<http::Response> exchange(const http::Request& request) {
  // A transport failure has no status, so map_err gets only the client's error text.
  auto sent = http::send(request, limits());
  if (!sent.ok()) return fail("{}", map_err(std::nullopt, sent.error()));
  // Only 400 and above count as failure; any lower status is handed to the caller as a normal
  // answer.
  if (sent->status >= 400) return fail("{}", map_err(sent->status, sent->body));
  return std::move(sent).value();
}

Result<std::string> agent_path(std::string_view api_url, std::string_view agent_id) {
  // When path_segment refuses the id, no request is made and the id is quoted in the error.
  const auto seg = http::path_segment(agent_id);
  if (!seg) return fail("agent request failed: invalid agent id '{}'", agent_id);
  return url_of(api_url, fmt::format("/me/agents/{}", *seg));
}

// Shared by the create and update calls: the body goes out as compact JSON, and the answer must be
// a single agent object.
Result<AgentInfo> send_agent(std::string method, std::string url, std::string_view token, const Json& body) {
  DV_TRY_ASSIGN(auto request, authed(std::move(method), std::move(url), token));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::compact(body);
  DV_TRY_ASSIGN(auto answer, exchange(request));
  return decode_agent(answer.body);
}

}  // namespace

bool usable_token(std::string_view token) {
  // The cheap size checks run first, and UTF-8 validity is checked before decode_at walks the
  // text, since decode_at trusts it; a 4097-byte token fails without any decoding, and "ab cd"
  // fails at U+0020.
  if (token.empty() || token.size() > MAX_TOKEN || !utf8::valid(token)) return false;
  for (std::size_t i = 0; i < token.size();) {
    const auto [cp, n] = decode_at(token, i);
    if (space_or_control(cp)) return false;
    i += n;
  }
  return true;
}

std::string_view kind_of(const AgentInfo& agent) {
  // Only an absent channel_type counts as "text"; a present empty string gives the kind "".
  return agent.channel_type ? std::string_view(*agent.channel_type) : std::string_view("text");
}

bool pinned_here(const AgentInfo& agent, std::string_view device_id, std::string_view kind) {
  // An agent with an acp_agent_id that is present and not empty is never pinned here, and one
  // without radi_device_id never matches, even for an empty device_id.
  return agent.radi_device_id && *agent.radi_device_id == device_id &&
         (!agent.acp_agent_id || agent.acp_agent_id->empty()) && kind_of(agent) == kind;
}

std::optional<AgentInfo> find_pinned(const std::vector<AgentInfo>& agents, std::string_view device_id,
                                     std::string_view kind) {
  // Returns a copy of the first match in list order, so earlier entries win over later duplicates.
  for (const auto& a : agents)
    if (pinned_here(a, device_id, kind)) return a;
  return std::nullopt;
}

std::optional<AgentInfo> find_transcription(const std::vector<AgentInfo>& agents, std::string_view device_id) {
  // Agents pinned to this device come first: for [any-device A, pinned B], B is returned even
  // though A comes first.
  for (const auto& a : agents)
    if (a.channel_type && *a.channel_type == "transcription" && pinned_here(a, device_id, "transcription")) return a;
  // The fallback takes the first transcription agent with no device and an empty or absent
  // acp_agent_id.
  for (const auto& a : agents)
    if (!a.radi_device_id && (!a.acp_agent_id || a.acp_agent_id->empty()) && a.channel_type &&
        *a.channel_type == "transcription")
      return a;
  return std::nullopt;
}

Result<std::vector<AgentInfo>> decode_list(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return fail("decode agents: {}", parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return fail("decode agents: the answer is not an object");
  const auto it = v.find("agents");
  if (it == v.end()) return fail("decode agents: missing field `agents`");
  if (!it->is_array()) return fail("decode agents: `agents` is not a list");
  std::vector<AgentInfo> out;
  out.reserve(it->size());
  // One bad entry fails the whole list, with agent_of's message after the "decode agents: "
  // prefix; an empty array gives an empty vector.
  for (const auto& entry : *it) {
    auto a = agent_of(entry);
    if (!a.ok()) return fail("decode agents: {}", a.error());
    out.push_back(std::move(a).value());
  }
  return out;
}

Result<AgentInfo> decode_agent(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return fail("decode agent: {}", parsed.error());
  // The body must be the agent object itself, not wrapped as in the list answer.
  auto a = agent_of(*parsed);
  if (!a.ok()) return fail("decode agent: {}", a.error());
  return a;
}

std::string map_err(std::optional<long> status, std::string_view detail_or_body) {
  // Without a status, the second argument is transport text and is shown as it stands.
  if (!status) return fmt::format("agent request failed: {}", detail_or_body);
  // A body that is not UTF-8 text reads as empty.
  const std::string_view body = utf8::valid(detail_or_body) ? detail_or_body : std::string_view();
  // Only 400 and 404 get the registration hint; for 404 with body "gone", the text is "agent
  // request failed (404): gone — is this device registered? …".
  if (*status == 400 || *status == 404)
    return fmt::format(
        "agent request failed ({}): {} — is this device registered? the node must connect to Zolt at least once "
        "first",
        *status, body);
  return fmt::format("agent request failed ({}): {}", *status, body);
}

Result<std::vector<AgentInfo>> list(std::string_view api_url, std::string_view token) {
  DV_TRY_ASSIGN(auto request, authed("GET", url_of(api_url, "/me/agents"), token));
  DV_TRY_ASSIGN(auto answer, exchange(request));
  return decode_list(answer.body);
}

// Sends without exchange because 401 and 403 must come back as a rejected token, not as an error;
// the body is never decoded.
Result<TokenStatus> token_status(std::string_view api_url, std::string_view token) {
  DV_TRY_ASSIGN(auto request, authed("GET", url_of(api_url, "/me/agents"), token));
  auto sent = http::send(request, limits());
  if (!sent.ok()) return fail("{}", map_err(std::nullopt, sent.error()));
  if (sent->status == 401 || sent->status == 403) return TokenStatus::rejected;
  if (sent->status >= 400) return fail("{}", map_err(sent->status, sent->body));
  return TokenStatus::valid;
}

Result<std::optional<AgentInfo>> pinned_kind(std::string_view api_url, std::string_view token,
                                             std::string_view device_id, std::string_view kind) {
  // Any failure to list or decode becomes this call's failure; an empty list gives nullopt.
  DV_TRY_ASSIGN(auto agents, list(api_url, token));
  return find_pinned(agents, device_id, kind);
}

Result<std::optional<AgentInfo>> pinned(std::string_view api_url, std::string_view token, std::string_view device_id) {
  return pinned_kind(api_url, token, device_id, "text");
}

Result<std::optional<AgentInfo>> pinned_transcription(std::string_view api_url, std::string_view token,
                                                      std::string_view device_id) {
  // Unlike pinned_kind, this falls back to an agent for any device, so it can find an agent that
  // create_transcription would not count as existing.
  DV_TRY_ASSIGN(auto agents, list(api_url, token));
  return find_transcription(agents, device_id);
}

Result<Created> create(std::string_view api_url, std::string_view token, std::string_view device_id,
                       std::string_view name, std::string_view description, std::string_view model,
                       std::string_view thinking_effort) {
  // When a text agent is already pinned, it is returned with created set to false and nothing is
  // posted.
  DV_TRY_ASSIGN(auto existing, pinned_kind(api_url, token, device_id, "text"));
  if (existing) return Created{std::move(*existing), false};
  // No channel_type is sent, which kind_of reads as "text".
  Json body = Json::object();
  body["name"] = name;
  body["description"] = description;
  body["radi_device_id"] = device_id;
  body["model"] = model;
  body["thinking_effort"] = thinking_effort;
  DV_TRY_ASSIGN(auto agent, send_agent("POST", url_of(api_url, "/me/agents"), token, body));
  return Created{std::move(agent), true};
}

Result<Created> create_transcription(std::string_view api_url, std::string_view token, std::string_view device_id,
                                     std::string_view name, std::string_view description,
                                     const std::optional<std::string>& language) {
  // pinned_kind ignores agents for any device, so one of those does not stop a new agent being
  // created.
  DV_TRY_ASSIGN(auto existing, pinned_kind(api_url, token, device_id, "transcription"));
  if (existing) return Created{std::move(*existing), false};
  Json body = Json::object();
  body["name"] = name;
  body["description"] = description;
  body["radi_device_id"] = device_id;
  body["channel_type"] = "transcription";
  // transcription_config is sent only when a language is given.
  if (language) body["transcription_config"] = Json::object({{"language", *language}});
  DV_TRY_ASSIGN(auto agent, send_agent("POST", url_of(api_url, "/me/agents"), token, body));
  return Created{std::move(agent), true};
}

Result<AgentInfo> update(std::string_view api_url, std::string_view token, std::string_view agent_id,
                         const std::optional<std::string>& name, const std::optional<std::string>& thinking_effort) {
  DV_TRY_ASSIGN(auto url, agent_path(api_url, agent_id));
  Json body = Json::object();
  // With neither field given, the PUT still goes out with the body {}.
  if (name) body["name"] = *name;
  if (thinking_effort) body["thinking_effort"] = *thinking_effort;
  return send_agent("PUT", std::move(url), token, body);
}

Result<AgentInfo> update_transcription(std::string_view api_url, std::string_view token, std::string_view agent_id,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& language) {
  DV_TRY_ASSIGN(auto url, agent_path(api_url, agent_id));
  Json body = Json::object();
  if (name) body["name"] = *name;
  if (language) body["transcription_config"] = Json::object({{"language", *language}});
  return send_agent("PUT", std::move(url), token, body);
}

Status delete_agent(std::string_view api_url, std::string_view token, std::string_view agent_id) {
  // The id is checked before the token, so a bad id fails first.
  DV_TRY_ASSIGN(auto url, agent_path(api_url, agent_id));
  DV_TRY_ASSIGN(auto request, authed("DELETE", std::move(url), token));
  DV_TRY_ASSIGN(auto answer, exchange(request));
  (void)answer;
  return {};
}

}  // namespace reda_vovu_zira::agents
