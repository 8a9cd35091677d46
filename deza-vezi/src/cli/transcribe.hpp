// The record of the `transcribe` group: local transcription switch, jobs and benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace deza_vezi {

// One alternative per `transcribe` sub-command; a default-constructed TranscribeCmd holds On.
struct TranscribeCmd {
  struct On {
    bool operator==(const On&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Submit {
    std::string file;
    bool wait = false;
    bool json = false;
    bool diarize = false;
    // Absent when speakers is not given on the line.
    std::optional<std::int32_t> speakers;
    bool operator==(const Submit&) const = default;
  };
  struct Status {
    std::string job_id;
    bool json = false;
    bool operator==(const Status&) const = default;
  };
  struct Jobs {
    bool operator==(const Jobs&) const = default;
  };
  struct Bench {
    std::string dir;
    std::optional<std::string> models;
    // A plain string because the grammar gives provider the default cpu.
    std::string provider;
    bool diarize = false;
    std::optional<std::string> diarizer;
    // Absent when threads is omitted.
    std::optional<std::int32_t> threads;
    std::optional<std::string> language;
    bool operator==(const Bench&) const = default;
  };
  // from_parsed selects the alternative by sub-command name, not by its position here.
  std::variant<On, Off, Submit, Status, Jobs, Bench> value;

  bool operator==(const TranscribeCmd&) const = default;

  static cli::Node add_commands(cli::Node group);
  static cli::Parsed<TranscribeCmd> from_parsed(cli::Matches& m);
};

}  // namespace deza_vezi
