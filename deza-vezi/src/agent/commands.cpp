/*
 * Carries out the agent subcommands against the service's agents API. Each command starts with
 * preamble, which loads the config, the pairing token and, when asked, this device's id. The
 * command then calls the agents client with the config's api_url and the token, prints one result
 * line with service text passed through shown, and flushes stdout. list builds its table through
 * row_of, pad and render, which take the terminal flag as a parameter and print nothing
 * themselves. rm resolves its argument against the full agent list before deleting.
 */
#include "agent/commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/token.hpp"
#include "host/text.hpp"
#include "models/install.hpp"

namespace deza_vezi::agent {
namespace {

namespace agents = reda_vovu_zira::agents;
using reda_vovu_zira::fail;
using reda_vovu_zira::Result;
using reda_vovu_zira::host::visible_if;

// Everything a command needs from local setup. device_id stays empty when preamble runs without
// need_device.
struct Context {
  config::Config config;
  std::string token;
  std::string device_id;
};

Result<Context> preamble(bool need_device) {
  Context ctx;
  DV_TRY_ASSIGN(ctx.config, config::load());
  DV_TRY_ASSIGN(auto token, config::token::token());
  // A missing token means the device was never paired, so no command reaches the agents API
  // without one.
  if (!token) return fail("not paired — run `deza-vezi pair` first");
  ctx.token = std::move(*token);
  // rm passes false, since it matches by id or name and never needs this device's id.
  if (need_device) {
    DV_TRY_ASSIGN(ctx.device_id, config::device_id());
  }
  return ctx;
}

bool out_terminal() { return reda_vovu_zira::host::is_terminal(1); }
// Names and ids come from the service, so they go through visible_if according to whether stdout
// is a terminal.
std::string shown(std::string_view s) { return visible_if(out_terminal(), s); }

std::string transcribe_model(const config::Config& cfg) {
  return config::transcribe_model_id(cfg, models::speech_catalog());
}

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives one count per
  // character: "é" is two bytes and counts as 1.
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void flush() { std::fflush(stdout); }

}  // namespace

Status create(bool inference, bool transcription, const std::optional<std::string>& name,
              const std::string& thinking, const std::optional<std::string>& language) {
  if (!inference && !transcription) return fail("specify the agent kind: -i (inference) or -t (transcription)");
  DV_TRY_ASSIGN(auto ctx, preamble(true));
  const auto& api = ctx.config.api_url;
  // Transcription is checked first, so passing both -i and -t creates only the transcription
  // agent.
  if (transcription) {
    // The default name adds a suffix to the device name, e.g. device "desk" gives "desk
    // transcription".
    const std::string agent_name = name ? *name : fmt::format("{} transcription", ctx.config.device_name);
    DV_TRY_ASSIGN(auto made, agents::create_transcription(api, ctx.token, ctx.device_id, agent_name, DESCRIPTION,
                                                          language));
    // created is false when an agent already targets this device. That agent is reported and
    // nothing new is made.
    if (made.created)
      fmt::print("Created radi transcription agent “{}” ({}) on this device — your meetings transcribe here.\n",
                 shown(made.agent.name), shown(made.agent.id));
    else
      fmt::print("A transcription agent already targets this device: {} ({})\n", shown(made.agent.name),
                 shown(made.agent.id));
    flush();
    return {};
  }
  // An inference agent needs a configured model; a transcription agent does not.
  if (!ctx.config.model) return fail("no model configured — set one with `deza-vezi config set model <id>`");
  const std::string agent_name = name ? *name : ctx.config.device_name;
  DV_TRY_ASSIGN(auto made, agents::create(api, ctx.token, ctx.device_id, agent_name, DESCRIPTION, *ctx.config.model,
                                          thinking));
  if (made.created)
    fmt::print("Created radi agent “{}” ({}) → model {} on this device.\n", shown(made.agent.name),
               shown(made.agent.id), *ctx.config.model);
  else
    fmt::print("An radi agent already targets this device: {} ({})\n", shown(made.agent.name), shown(made.agent.id));
  flush();
  return {};
}

Status update(bool inference, bool transcription, const std::optional<std::string>& name,
              const std::optional<std::string>& thinking, const std::optional<std::string>& language) {
  if (!inference && !transcription) return fail("specify the agent kind: -i (inference) or -t (transcription)");
  DV_TRY_ASSIGN(auto ctx, preamble(true));
  const auto& api = ctx.config.api_url;
  if (transcription) {
    // The transcription path uses only name and language, so a thinking value passed with -t is
    // ignored.
    if (!name && !language) return fail("nothing to update — pass --name and/or --language");
    DV_TRY_ASSIGN(auto found, agents::pinned_transcription(api, ctx.token, ctx.device_id));
    // The agent to change is the one pinned to this device, found by device id.
    if (!found) return fail("no transcription agent for this device — `deza-vezi agent create -t`");
    DV_TRY_ASSIGN(auto agent, agents::update_transcription(api, ctx.token, found->id, name, language));
    fmt::print("Updated transcription agent {} ({}).\n", shown(agent.name), shown(agent.id));
    flush();
    return {};
  }
  if (!name && !thinking) return fail("nothing to update — pass --name and/or --thinking");
  DV_TRY_ASSIGN(auto found, agents::pinned(api, ctx.token, ctx.device_id));
  if (!found) return fail("no radi agent for this device — create one with `deza-vezi agent create -i`");
  DV_TRY_ASSIGN(auto agent, agents::update(api, ctx.token, found->id, name, thinking));
  fmt::print("Updated agent {} ({}).\n", shown(agent.name), shown(agent.id));
  flush();
  return {};
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  // Counts characters, not bytes, so multi-byte text lines up. pad("acp", 14) adds 11 spaces, and
  // text already 14 or more characters long is returned whole.
  for (std::size_t n = chars(text); n < width; ++n) out.push_back(' ');
  return out;
}

Row row_of(const agents::AgentInfo& a, std::string_view device_id, std::string_view transcribe_model) {
  Row r;
  // An agent with no device pin is the user's own on any device (○). A pin to this device gives ●,
  // and a pin to another device gives a blank, which render treats as not this device's.
  if (!a.radi_device_id) r.marker = "○";
  else if (*a.radi_device_id == device_id) r.marker = "●";
  else r.marker = " ";
  const std::string model = a.model ? *a.model : "-";
  const auto with_acp = [&] { return fmt::format("{} ({})", model, *a.acp_agent_id); };
  // A non-empty acp_agent_id makes the row acp whatever its channel type. For example, no model
  // and id "x" shows "- (x)".
  if (a.acp_agent_id && !a.acp_agent_id->empty()) {
    r.kind = "acp";
    r.model = with_acp();
  } else if (a.channel_type && *a.channel_type == "acp") {
    r.kind = "acp";
    // with_acp dereferences acp_agent_id, so it is called only after that optional has been
    // checked.
    r.model = a.acp_agent_id ? with_acp() : model;
  } else if (!a.channel_type || *a.channel_type == "text") {
    // An agent with no channel type is read as a text agent and shown as inference.
    r.kind = "inference";
    r.model = model;
  } else if (*a.channel_type == "transcription") {
    r.kind = "transcription";
    // Transcription rows show the configured transcription model instead of the agent's own model
    // field.
    r.model = std::string(transcribe_model);
  } else {
    // An unknown channel type is shown as its own kind.
    r.kind = *a.channel_type;
    r.model = model;
  }
  return r;
}

std::string render(const std::vector<agents::AgentInfo>& list, std::string_view device_id,
                   std::string_view transcribe_model, bool terminal) {
  if (list.empty()) return "no agents (create one with `deza-vezi agent create -i` or `-t`)\n";
  std::string out = "● = pinned to this device   ○ = your radi (any device)\n\n";
  bool inference = false;
  bool transcription = false;
  for (const auto& a : list) {
    const Row r = row_of(a, device_id, transcribe_model);
    // Only ● and ○ rows count toward the footnotes below; an agent pinned to another device never
    // does.
    const bool mine = r.marker != " ";
    inference = inference || (mine && r.kind == "inference");
    transcription = transcription || (mine && r.kind == "transcription");
    // visible_if runs before pad, so widths are measured on the text as it is shown.
    out += fmt::format("{} {} {} {} {}\n", r.marker, pad(visible_if(terminal, r.kind), 14),
                       pad(visible_if(terminal, a.name), 26), pad(visible_if(terminal, r.model), 22),
                       visible_if(terminal, a.id));
  }
  if (!inference) out += "\n(no inference agent for this device — `deza-vezi agent create -i`)\n";
  if (!transcription) out += "(no transcription agent for this device — `deza-vezi agent create -t`)\n";
  return out;
}

Status list() {
  DV_TRY_ASSIGN(auto ctx, preamble(true));
  DV_TRY_ASSIGN(auto all, agents::list(ctx.config.api_url, ctx.token));
  // The transcription model is looked up only when there are rows to show it in.
  const std::string model = all.empty() ? std::string() : transcribe_model(ctx.config);
  fmt::print("{}", render(all, ctx.device_id, model, out_terminal()));
  flush();
  return {};
}

Status rm(const std::string& id_or_name) {
  DV_TRY_ASSIGN(auto ctx, preamble(false));
  DV_TRY_ASSIGN(auto all, agents::list(ctx.config.api_url, ctx.token));
  std::vector<const agents::AgentInfo*> hits;
  // One agent can match by id and another by name. Both count, and the next check then asks for
  // the id.
  for (const auto& a : all)
    if (a.id == id_or_name || a.name == id_or_name) hits.push_back(&a);
  if (hits.empty()) return fail("no agent with id or name '{}' — see `deza-vezi agent list`", id_or_name);
  if (hits.size() > 1)
    return fail("several agents are named '{}' — pass the id (see `deza-vezi agent list`)", id_or_name);
  // The delete uses the matched agent's id even when the user gave its name.
  DV_TRY(agents::delete_agent(ctx.config.api_url, ctx.token, hits.front()->id));
  fmt::print("Deleted agent {} ({}).\n", shown(hits.front()->name), shown(hits.front()->id));
  flush();
  return {};
}

}  // namespace deza_vezi::agent
