// The record of the `service` group: the background OS service.
#pragma once

#include <variant>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi {

// One alternative per `service` sub-command; a default-constructed ServiceCmd holds Install with
// system false.
struct ServiceCmd {
  struct Install {
    // True only when the system flag was given.
    bool system = false;
    bool operator==(const Install&) const = default;
  };
  struct Uninstall {
    bool operator==(const Uninstall&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Restart {
    bool operator==(const Restart&) const = default;
  };
  std::variant<Install, Uninstall, Status, Restart> value;

  bool operator==(const ServiceCmd&) const = default;

  // add_commands declares the sub-commands and from_parsed reads them back under the same names.
  static cli::Node add_commands(cli::Node group);
  static cli::Parsed<ServiceCmd> from_parsed(cli::Matches& m);
};

}  // namespace deza_vezi
