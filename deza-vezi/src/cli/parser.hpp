// The generic command-line parser: walks the grammar tree over the process
// arguments, checks the whole line, and yields the parse result or the way the
// process ends (help, version, usage error).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi::cli {

// The process ends here: help or version (status 0) or a usage error (status 2).
struct Exit {
  enum class Stream { out, err };
  int status = 0;
  Stream stream = Stream::out;
  std::string text;

  bool operator==(const Exit&) const = default;
};

using Outcome = std::variant<Matches, Exit>;

// Usage lines name the program by the last component of argv[0].
std::string program_name(std::string_view argv0, std::string_view fallback);

// The widths help pages are wrapped to on standard output and on standard
// error; 0 leaves them as written.
struct HelpWidths {
  std::size_t out = 0;
  std::size_t err = 0;
};

// Parses args (argv[0] included) against the program node `root`.
Outcome parse(const Node& root, const std::vector<std::string>& args, HelpWidths widths = {});

// A usage error of the node at `path`: message, usage line and a hint, for stderr.
Exit usage_error(const Node& node, std::string_view path, std::string_view message);

// Writes the text to its stream and returns the status.
int emit(const Exit& exit);

}  // namespace deza_vezi::cli
