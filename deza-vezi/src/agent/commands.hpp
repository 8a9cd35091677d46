// The `agent` commands: this device's "My Agents" entries in the service,
// created, updated, listed and removed through the agents API client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents.hpp"
#include "result.hpp"

namespace deza_vezi::agent {

using reda_vovu_zira::Status;

inline constexpr std::string_view DESCRIPTION = "Autogen by deza-vezi";

Status create(bool inference, bool transcription, const std::optional<std::string>& name,
              const std::string& thinking, const std::optional<std::string>& language);
Status update(bool inference, bool transcription, const std::optional<std::string>& name,
              const std::optional<std::string>& thinking, const std::optional<std::string>& language);
Status list();
Status rm(const std::string& id_or_name);

// One row of `agent list`: marker, kind and model column, as shown.
struct Row {
  std::string marker;
  std::string kind;
  std::string model;
};
Row row_of(const reda_vovu_zira::agents::AgentInfo& agent, std::string_view device_id,
           std::string_view transcribe_model);
// `text` padded on the right with spaces to `width` characters (never cut).
std::string pad(std::string_view text, std::size_t width);
// The whole listing as printed (legend, rows and footnotes); `terminal`
// makes outside text visible.
std::string render(const std::vector<reda_vovu_zira::agents::AgentInfo>& agents, std::string_view device_id,
                   std::string_view transcribe_model, bool terminal);

}  // namespace deza_vezi::agent
