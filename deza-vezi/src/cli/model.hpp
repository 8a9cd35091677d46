// The record of the `model` group: the model store.
#pragma once

#include <string>
#include <variant>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi {

// Holds exactly one `model` action; Download and Rm carry the id of the model they act on, and
// List carries nothing.
struct ModelCmd {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Download {
    std::string id;
    bool operator==(const Download&) const = default;
  };
  struct Rm {
    std::string id;
    bool operator==(const Rm&) const = default;
  };
  std::variant<List, Download, Rm> value;

  bool operator==(const ModelCmd&) const = default;

  static cli::Node add_commands(cli::Node group);
  static cli::Parsed<ModelCmd> from_parsed(cli::Matches& m);
};

}  // namespace deza_vezi
