// The command dispatcher: parses the command line into its record and runs the
// one handler that serves it, with the option values converted for the handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "cli/parser.hpp"
#include "result.hpp"

namespace deza_vezi {

// A command to run, or the way the process ends without one (help, version, usage error).
using CommandLine = std::variant<Command, cli::Exit>;

// Parses the arguments (argv[0] included) with the whole grammar. A reader
// failure is reported like a usage error of the program node. Help pages are
// wrapped to `widths` (none by default).
CommandLine parse_command_line(const std::vector<std::string>& args, cli::HelpWidths widths = {});

// Runs one command: its exit status (0, or the status `acp chat` ends with) or an error text.
reda_vovu_zira::Result<int> execute(const Command& command);

// Parses the process arguments and runs the command. Help, version and usage
// errors are printed here and come back as their exit status.
reda_vovu_zira::Result<int> dispatch(int argc, char** argv);

// Conversions the dispatcher makes for the handlers.

// `acp edit`: the permission to set, or none to leave it as configured.
std::optional<std::string_view> permission_change(bool allow_tools, bool deny_tools, bool ask_tools);
// `acp install` and `acp add`: "allow", "ask" or "deny".
std::string_view new_agent_permission(bool allow_tools, bool ask_tools);
// `logs`: the one kind of record to show, or none for every kind.
std::optional<std::string_view> logs_kind(const Command::Logs& logs);
// `transcribe submit`: a speaker count asks for diarization too.
bool submit_diarize(const TranscribeCmd::Submit& submit);
// `transcribe bench`: the diarizer, "auto" for a bare --diarize, none without diarization.
std::optional<std::string> bench_diarizer(const TranscribeCmd::Bench& bench);

}  // namespace deza_vezi
