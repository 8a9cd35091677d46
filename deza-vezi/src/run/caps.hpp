// What the node advertises to the service: the capability record written into
// the presence address and compared between reconciliations (a change
// replaces the link).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace deza_vezi::run {

// The announced chat model and the context size its server runs with.
struct InferenceCap {
  std::string model;
  std::uint32_t ctx_size = 0;

  bool operator==(const InferenceCap&) const = default;
};

struct Caps {
  std::optional<InferenceCap> inference;  // none: no chat model announced
  std::optional<std::string> decision;    // the announced decision model
  std::optional<std::string> transcribe;  // the speech model, when transcription is on and it is present
  bool tools = false;                     // local tools or curated secrets are served
  bool acp = false;                       // at least one ACP agent runs without a failure
  bool acp_manageable = false;            // the acp_enabled setting

  bool operator==(const Caps&) const = default;
};

}  // namespace deza_vezi::run
