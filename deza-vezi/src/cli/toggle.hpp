// The record of an on/off group (`inference`, `tools`).
#pragma once

#include <variant>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi {

struct Toggle {
  struct On {
    bool operator==(const On&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  std::variant<On, Off> value;

  bool operator==(const Toggle&) const = default;

  static cli::Node add_commands(cli::Node group);
  static cli::Parsed<Toggle> from_parsed(cli::Matches& m);
};

}  // namespace deza_vezi
