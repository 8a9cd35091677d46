// Help pages and usage lines of grammar nodes, laid out from the grammar data.
#pragma once

#include <string>
#include <string_view>

#include "cli/grammar.hpp"

namespace deza_vezi::cli {

// The about text of the automatic `help` sub-command.
inline constexpr std::string_view help_command_about = "Print this message or the help of the given subcommand(s)";

// The node that describes the automatic `help` sub-command of a group.
const Node& help_command_node();

// "deza-vezi logs [OPTIONS]": path is the command path from the program name.
std::string usage_line(const Node& node, std::string_view path);

// The whole help page of a node, ending with a newline.
std::string render_help(const Node& node, std::string_view path);

// How an argument is named in messages: "--lines <LINES>", "--json", "<FILE>", "[PROMPT]".
std::string display_name(const Arg& a);

}  // namespace deza_vezi::cli
