/*
 * Turns the command line into a Command and runs it. `dispatch` parses argv against the grammar;
 * help and usage exits are emitted directly, and otherwise `execute` visits the command variant.
 * The overloaded `handle` functions, one per command or subcommand, call into each module. Group
 * commands reach their nested variant through `visit_group`. Handlers wrap a Status in `done`, so
 * success becomes exit value 0 and failure carries the error; acp chat returns its own exit value.
 * The free helpers map flags to permission strings, log kinds and diarizer choices.
 */
#include "dispatch.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>

#include "chat/chat.hpp"
#include "config/init.hpp"
#include "decide/decide.hpp"
#include "edit/acp.hpp"
#include "edit/keys.hpp"
#include "edit/mcp.hpp"
#include "agent/chat.hpp"
#include "agent/commands.hpp"
#include "agent/inspect.hpp"
#include "agent/options.hpp"
#include "agent/profiles.hpp"
#include "agent/setup.hpp"
#include "cli/help.hpp"
#include "edit/env.hpp"
#include "logs/view.hpp"
#include "models/commands.hpp"
#include "pair/pair.hpp"
#include "run/daemon.hpp"
#include "run/node.hpp"
#include "secrets/commands.hpp"
#include "service/service.hpp"
#include "skills/skills.hpp"
#include "status/report.hpp"
#include "transcribe/bench.hpp"
#include "transcribe/commands.hpp"
#include "update/update.hpp"

namespace deza_vezi {
namespace {

using reda_vovu_zira::fail;
using Outcome = reda_vovu_zira::Result<int>;

// Moves the error out of a failed Status into the Outcome; a success is exit value 0.
Outcome done(reda_vovu_zira::Status s) {
  if (!s.ok()) return std::move(s).take_error();
  return 0;
}

Outcome print_version() {
  fmt::print("{} {}\n", program_name, program_version);
  return 0;
}

// The handler table: one line per command.

Outcome handle(const Command::Init&) {
  // init yields the path of the file it wrote, which is echoed with the next step to take.
  DV_TRY_ASSIGN(auto path, config::init());
  fmt::print("Wrote {}. Edit it, then run `deza-vezi pair`.\n", path.string());
  return 0;
}
Outcome handle(const Command::Pair& c) {
  // Braced initialization of pair::command's options, so these fields must stay in the order of
  // that struct's members.
  return done(pair::command({c.api_url, c.name, c.token, c.no_run, c.force, c.token_store}));
}
Outcome handle(const Command::Unpair&) { return done(pair::forget()); }
Outcome handle(const Command::Run& c) {
  // --daemon returns once the daemon is started; otherwise this call blocks for the node's whole
  // run.
  if (c.daemon) return done(daemon::start());
  return done(run::run_blocking());
}
Outcome handle(const Command::Stop&) { return done(daemon::stop()); }
Outcome handle(const Command::Status& c) { return done(status::show(c.json)); }
Outcome handle(const Command::Update&) { return done(update::run()); }
Outcome handle(const Command::Version&) { return print_version(); }
// logs_kind turns whichever kind flag is set into a filter, or none when no flag is given.
Outcome handle(const Command::Logs& c) { return done(logs::show(c.lines, logs_kind(c), c.follow)); }
Outcome handle(const Command::Chat& c) { return done(chat::run(c.prompt, c.model, c.think)); }
Outcome handle(const Command::Decide& c) { return done(decide::run(c.file, c.model, c.json)); }
// skills::show reports no status, so this command always exits 0.
Outcome handle(const Command::Skills& c) {
  skills::show(c.topic);
  return 0;
}

Outcome handle(const Command::Inference& c) {
  // Toggle::On writes true and every other alternative writes false.
  return done(edit::set_bool("inference_enabled", std::holds_alternative<Toggle::On>(c.cmd.value)));
}
Outcome handle(const Command::Tools& c) {
  return done(edit::set_bool("tools_enabled", std::holds_alternative<Toggle::On>(c.cmd.value)));
}

Outcome handle(const ConfigCmd::Show&) { return done(edit::show()); }
Outcome handle(const ConfigCmd::Set& c) { return done(edit::set(c.key, c.value)); }
Outcome handle(const ConfigCmd::Unset& c) { return done(edit::unset(c.key)); }

Outcome handle(const ModelCmd::List&) { return done(models::list()); }
Outcome handle(const ModelCmd::Download& c) { return done(models::download(c.id)); }
Outcome handle(const ModelCmd::Rm& c) { return done(models::remove(c.id)); }

Outcome handle(const TranscribeCmd::On&) { return done(edit::set_bool("transcribe_enabled", true)); }
Outcome handle(const TranscribeCmd::Off&) { return done(edit::set_bool("transcribe_enabled", false)); }
Outcome handle(const TranscribeCmd::Submit& c) {
  // Diarization is on when asked for or when a speaker count is given, the same rule
  // submit_diarize states.
  return done(transcribe::submit(c.file, c.wait, c.json, c.diarize || c.speakers.has_value(), c.speakers));
}
Outcome handle(const TranscribeCmd::Status& c) { return done(transcribe::status(c.job_id, c.json)); }
Outcome handle(const TranscribeCmd::Jobs&) { return done(transcribe::jobs()); }
Outcome handle(const TranscribeCmd::Bench& c) {
  // Designated initializers must follow the options struct's member order or the code does not
  // compile.
  return done(bench::run({.dir = c.dir,
                          .models = c.models,
                          .provider = c.provider,
                          .diarizer = bench_diarizer(c),
                          .threads = c.threads,
                          .language = c.language}));
}

Outcome handle(const McpCmd::Add& c) {
  // The server is added enabled unless --disabled was given.
  return done(edit::mcp::mcp_add(c.id, c.name, c.command, c.args, c.env, !c.disabled));
}
Outcome handle(const McpCmd::List&) { return done(edit::mcp::mcp_list()); }
Outcome handle(const McpCmd::Rm& c) { return done(edit::mcp::mcp_remove(c.id)); }
Outcome handle(const McpCmd::Enable& c) { return done(edit::mcp::mcp_set_enabled(c.id, true)); }
Outcome handle(const McpCmd::Disable& c) { return done(edit::mcp::mcp_set_enabled(c.id, false)); }

Outcome handle(const AgentCmd::Create& c) {
  return done(agent::create(c.inference, c.transcription, c.name, c.thinking, c.language));
}
Outcome handle(const AgentCmd::Update& c) {
  return done(agent::update(c.inference, c.transcription, c.name, c.thinking, c.language));
}
Outcome handle(const AgentCmd::List&) { return done(agent::list()); }
Outcome handle(const AgentCmd::Rm& c) { return done(agent::rm(c.id)); }

Outcome handle(const ServiceCmd::Install& c) { return done(service::install(c.system)); }
Outcome handle(const ServiceCmd::Uninstall&) { return done(service::platform::uninstall()); }
Outcome handle(const ServiceCmd::Status&) { return done(service::status()); }
Outcome handle(const ServiceCmd::Restart&) { return done(service::platform::restart()); }

Outcome handle(const AcpCmd::Profile& c) { return done(acp::profiles::run(c.cmd)); }
Outcome handle(const AcpCmd::Catalog&) { return done(acp::catalog()); }
Outcome handle(const AcpCmd::Install& c) {
  // Positional initialization, so the order must match InstallArgs. The permission defaults to
  // "deny" when no tool flag is given, and the check runs unless --no-check.
  acp::setup::InstallArgs args{c.id, c.profile, c.cwd, c.parallelism, c.disabled, c.no_pin, c.force,
                               std::string(new_agent_permission(c.allow_tools, c.ask_tools))};
  return done(acp::setup::install(c.catalog_id, args, !c.no_check));
}
Outcome handle(const AcpCmd::Add& c) {
  // The env entries are parsed first, so a malformed entry fails before any record is built.
  DV_TRY_ASSIGN(auto env, edit::parse_env(c.env));
  acp::setup::Record record;
  record.id = c.id;
  record.name = c.name;
  record.command = c.command;
  record.args = c.args;
  record.env = std::move(env);
  record.cwd = c.cwd;
  record.auth_profile_id = c.profile;
  record.permission = std::string(new_agent_permission(c.allow_tools, c.ask_tools));
  record.parallelism = c.parallelism;
  record.enabled = !c.disabled;
  return done(acp::setup::add(std::move(record), !c.no_check));
}
Outcome handle(const AcpCmd::Edit& c) {
  edit::acp::AcpEdits edits;
  edits.clear = c.clear;
  edits.name = c.name;
  edits.command = c.command;
  // An empty list from the command line leaves args and env out of the edits instead of setting
  // them empty.
  if (!c.args.empty()) edits.args = c.args;
  if (!c.env.empty()) edits.env = c.env;
  edits.cwd = c.cwd;
  edits.auth_profile_id = c.profile;
  // Permission changes only when one of the tool flags was given.
  if (auto p = permission_change(c.allow_tools, c.deny_tools, c.ask_tools)) edits.permission = std::string(*p);
  edits.parallelism = c.parallelism;
  return done(acp::setup::edit(c.id, std::move(edits), !c.no_check));
}
Outcome handle(const AcpCmd::Update& c) { return done(acp::setup::update(c.id, !c.no_check)); }
Outcome handle(const AcpCmd::List&) { return done(edit::acp::acp_list()); }
Outcome handle(const AcpCmd::Check& c) { return done(acp::check(c.id)); }
Outcome handle(const AcpCmd::Options& c) { return done(acp::options::run(c.id)); }
Outcome handle(const AcpCmd::Ps&) { return done(acp::ps()); }
Outcome handle(const AcpCmd::Clean&) { return done(acp::clean()); }
Outcome handle(const AcpCmd::Rm& c) { return done(edit::acp::acp_remove(c.id)); }
Outcome handle(const AcpCmd::Enable& c) { return done(edit::acp::acp_set_enabled(c.id, true)); }
Outcome handle(const AcpCmd::Disable& c) { return done(edit::acp::acp_set_enabled(c.id, false)); }
Outcome handle(const AcpCmd::On&) { return done(edit::set_bool("acp_enabled", true)); }
Outcome handle(const AcpCmd::Off&) { return done(edit::set_bool("acp_enabled", false)); }
// The chat's own status ends the process: return it as the Outcome's value.
Outcome handle(const AcpCmd::Chat& c) { return acp::chat::chat(c.id, c.prompt, c.instructions, c.json); }

Outcome handle(const Command::Secrets& c) { return done(secrets::commands::run(c.cmd)); }

// Overload resolution picks the `handle` for each alternative of the group's variant, so every
// alternative needs a matching overload or this fails to compile.
template <typename Group>
Outcome visit_group(const Group& g) {
  return std::visit([](const auto& sub) { return handle(sub); }, g.value);
}

Outcome handle(const Command::Config& c) { return visit_group(c.cmd); }
Outcome handle(const Command::Model& c) { return visit_group(c.cmd); }
Outcome handle(const Command::Transcribe& c) { return visit_group(c.cmd); }
Outcome handle(const Command::Mcp& c) { return visit_group(c.cmd); }
Outcome handle(const Command::Acp& c) { return visit_group(c.cmd); }
Outcome handle(const Command::Agent& c) { return visit_group(c.cmd); }
Outcome handle(const Command::Service& c) { return visit_group(c.cmd); }

}  // namespace

// Precedence is allow, then ask, then deny: with both allow and deny set the result is "allow".
// None means no flag was given.
std::optional<std::string_view> permission_change(bool allow_tools, bool deny_tools, bool ask_tools) {
  if (allow_tools) return "allow";
  if (ask_tools) return "ask";
  if (deny_tools) return "deny";
  return std::nullopt;
}

// Like permission_change, but a new agent without any flag gets "deny".
std::string_view new_agent_permission(bool allow_tools, bool ask_tools) {
  if (allow_tools) return "allow";
  if (ask_tools) return "ask";
  return "deny";
}

// The first flag set wins in the order tools, inference, transcribe, acp, so two flags never
// combine; none when no flag is set.
std::optional<std::string_view> logs_kind(const Command::Logs& logs) {
  if (logs.tools) return "tool";
  if (logs.inference) return "inference";
  if (logs.transcribe) return "transcribe";
  if (logs.acp) return "acp";
  return std::nullopt;
}

bool submit_diarize(const TranscribeCmd::Submit& submit) { return submit.diarize || submit.speakers.has_value(); }

// An explicit --diarizer wins; a bare --diarize becomes "auto"; neither gives none.
std::optional<std::string> bench_diarizer(const TranscribeCmd::Bench& bench) {
  if (bench.diarizer) return bench.diarizer;
  if (bench.diarize) return std::string("auto");
  return std::nullopt;
}

CommandLine parse_command_line(const std::vector<std::string>& args, cli::HelpWidths widths) {
  const cli::Node grammar = Cli::grammar();
  auto outcome = cli::parse(grammar, args, widths);
  // Help or a parse error comes back as an Exit for the caller to emit, not as an error.
  if (auto* exit = std::get_if<cli::Exit>(&outcome)) return std::move(*exit);
  auto parsed = Command::from_parsed(std::get<cli::Matches>(outcome));
  if (!parsed.ok()) {
    // A command the grammar accepts but from_parsed rejects becomes a usage error. The program
    // name is shown as argv[0] gives it, or as the grammar's name when args is empty.
    std::string path = cli::program_name(args.empty() ? std::string_view{} : std::string_view(args[0]), grammar.name);
    return cli::usage_error(grammar, path, parsed.error().message);
  }
  return std::move(parsed).value();
}

reda_vovu_zira::Result<int> execute(const Command& command) {
  return std::visit([](const auto& c) { return handle(c); }, command.value);
}

reda_vovu_zira::Result<int> dispatch(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Help fits the terminal it is shown on; piped, it stays as written.
  auto line = parse_command_line(args, {cli::help_width(STDOUT_FILENO), cli::help_width(STDERR_FILENO)});
  // emit prints the help or usage text and returns the exit value.
  if (auto* exit = std::get_if<cli::Exit>(&line)) return cli::emit(*exit);
  auto outcome = execute(std::get<Command>(line));
  // Flushes stdio output the handlers wrote so it appears before anything the caller prints about
  // the outcome.
  std::fflush(stdout);
  return outcome;
}

}  // namespace deza_vezi
