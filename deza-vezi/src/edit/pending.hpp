// One configuration edit held as a dry run: the edited document can be
// inspected while no lock is held, and `save` re-applies the same edit to the
// file as it is at that moment, under config.lock, so that what other writers
// changed in between survives.
#pragma once

#include <concepts>
#include <functional>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>

#include "config/config.hpp"
#include "edit/doc.hpp"
#include "result.hpp"
#include "toml/document.hpp"

namespace deza_vezi::edit {

using reda_vovu_zira::Result;
using reda_vovu_zira::Status;

// One agent entry as the node reads it from config.toml.
using AgentRecord = std::ranges::range_value_t<decltype(config::Config::acp_agents)>;

class Pending {
 public:
  // Re-applies the edit to a freshly opened document: true to write it,
  // false when there is nothing to write, or an error text.
  using Replay = std::function<Result<bool>(doc::Doc&)>;

  // Runs `edit` once on a freshly loaded document, keeps the edited document
  // and releases the lock. Returns the Pending and the dry run's value.
  // `edit` is kept (with what it captured) and run again by `save`; `changed`
  // maps its value to whether the re-applied edit is written.
  template <typename Edit, typename Changed>
    requires std::invocable<Edit&, doc::Doc&>
  static auto create(Edit edit, Changed changed)
      -> Result<std::pair<Pending, typename std::invoke_result_t<Edit&, doc::Doc&>::value_type>> {
    DV_TRY_ASSIGN(doc::Doc opened, doc::load_doc());
    DV_TRY_ASSIGN(auto value, edit(opened));
    Replay replay = [edit = std::move(edit), changed = std::move(changed)](doc::Doc& d) mutable -> Result<bool> {
      DV_TRY_ASSIGN(auto again, edit(d));
      return static_cast<bool>(changed(again));
    };
    // The path and the lock go with `opened` at the end of this call.
    return std::pair<Pending, decltype(value)>(Pending(std::move(opened.doc), std::move(replay)),
                                               std::move(value));
  }

  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // The document as the dry run left it; never written.
  const reda_vovu_zira::toml::Document& document() const { return doc_; }

  // Loads the file again under the lock, re-applies the edit and writes the
  // result unless the re-applied edit answers that there is nothing to write.
  Status save() &&;

  // The agent `id` as the node would read it from the edited document:
  // "the config does not parse as the node reads it: {}" or
  // "no ACP agent with id '{}' in the edited config".
  Result<AgentRecord> agent(std::string_view id) const;

  // The `enabled` switch of the first [[acp_agents]] table whose `id` is the
  // string `id`; false when there is none or it is not a boolean.
  bool switch_of(std::string_view id) const;

 private:
  Pending(reda_vovu_zira::toml::Document doc, Replay replay) : doc_(std::move(doc)), replay_(std::move(replay)) {}

  reda_vovu_zira::toml::Document doc_;
  Replay replay_;
};

}  // namespace deza_vezi::edit
