// The record of the `config` group: scalar settings of config.toml.
#pragma once

#include <string>
#include <variant>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi {

// One alternative per `config` sub-command. Set and Unset keep the key and the value as plain
// text.
struct ConfigCmd {
  struct Show {
    bool operator==(const Show&) const = default;
  };
  struct Set {
    std::string key;
    std::string value;
    bool operator==(const Set&) const = default;
  };
  struct Unset {
    std::string key;
    bool operator==(const Unset&) const = default;
  };
  std::variant<Show, Set, Unset> value;

  bool operator==(const ConfigCmd&) const = default;

  static cli::Node add_commands(cli::Node group);
  static cli::Parsed<ConfigCmd> from_parsed(cli::Matches& m);
};

}  // namespace deza_vezi
