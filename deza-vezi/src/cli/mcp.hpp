// The record of the `mcp` group: the local MCP servers the node serves.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi {

// Holds exactly one `mcp` action with its fields; the defaulted equality compares the active
// alternative and then its fields.
struct McpCmd {
  struct Add {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // False unless the `disabled` flag was given.
    bool disabled = false;
    bool operator==(const Add&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Rm {
    std::string id;
    bool operator==(const Rm&) const = default;
  };
  struct Enable {
    std::string id;
    bool operator==(const Enable&) const = default;
  };
  struct Disable {
    std::string id;
    bool operator==(const Disable&) const = default;
  };
  std::variant<Add, List, Rm, Enable, Disable> value;

  bool operator==(const McpCmd&) const = default;

  // add_commands declares the grammar that from_parsed reads back, by the same sub-command names
  // and ids.
  static cli::Node add_commands(cli::Node group);
  static cli::Parsed<McpCmd> from_parsed(cli::Matches& m);
};

}  // namespace deza_vezi
