// Help pages and usage lines of grammar nodes, laid out from the grammar data.
#pragma once

#include <cstddef>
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

// The narrowest and the widest a help page is wrapped to on a terminal.
inline constexpr std::size_t min_help_width = 60;
inline constexpr std::size_t max_help_width = 100;

// The width to wrap a help page to when it is written to `fd`: the terminal's
// columns kept within min_help_width..max_help_width, or 0 (no wrapping) when
// `fd` is no terminal.
std::size_t help_width(int fd);

// The whole help page of a node, ending with a newline. With `wrap`, lines
// longer than that many columns are broken at blanks, each continuation
// indented under the column its text began in; 0 leaves them as they are.
std::string render_help(const Node& node, std::string_view path, std::size_t wrap = 0);

// How an argument is named in messages: "--lines <LINES>", "--json", "<FILE>", "[PROMPT]".
std::string display_name(const Arg& a);

}  // namespace deza_vezi::cli
