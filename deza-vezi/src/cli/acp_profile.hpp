// The record of `acp profile`: local ACP authentication profiles.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi::acp::profiles {

// One alternative per `acp profile` sub-command, and the variant holds exactly one of them. The
// defaulted == compares which alternative is held, then its fields. add_commands fills in the
// profile node it is given, and from_parsed reads that node's parse result back into this record.
struct ProfileCmd {
  struct Add {
    std::string id;
    std::string name;
    std::string provider;
    // Only Add's region is a std::optional, so an Add can carry no region at all while id, name
    // and provider are plain text.
    std::optional<std::string> region;
    bool operator==(const Add&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Show {
    std::string id;
    bool operator==(const Show&) const = default;
  };
  struct Check {
    std::string id;
    bool operator==(const Check&) const = default;
  };
  struct Rename {
    std::string id;
    std::string name;
    bool operator==(const Rename&) const = default;
  };
  struct Remove {
    std::string id;
    bool operator==(const Remove&) const = default;
  };
  std::variant<Add, List, Show, Check, Rename, Remove> value;

  bool operator==(const ProfileCmd&) const = default;

  static cli::Node add_commands(cli::Node profile);
  static cli::Parsed<ProfileCmd> from_parsed(cli::Matches& m);
};

}  // namespace deza_vezi::acp::profiles
