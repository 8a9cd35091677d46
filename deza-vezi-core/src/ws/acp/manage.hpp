// The service's agent management frames: "acp_install" (from the built-in
// catalog), "acp_uninstall", "acp_edit", "acp_enable" and "acp_update", and
// the catalog listing "acp_catalog". Each checks its frame, hands the change
// to the host's configuration operations on the blocking pool and answers
// once; the node applies a change at its next check of config.toml.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "acp/types.hpp"
#include "json.hpp"
#include "result.hpp"
#include "ws/ctx.hpp"
#include "ws/outbox.hpp"

namespace reda_vovu_zira::ws::acp::manage {

namespace types = reda_vovu_zira::acp::types;

// ---- field readers (each reads one top-level key of the frame) ----

// "parallelism": absent or null gives none; a whole number 1..32 that number.
Result<std::optional<std::uint32_t>> turn_cap(const json::Json& frame);
// As turn_cap, but absent keeps and null clears.
Result<types::Change<std::uint32_t>> edited_cap(const json::Json& frame);
// "cwd": absent, null or only white space gives none; else existing_dir.
Result<std::optional<std::string>> project_dir(const json::Json& frame);
// As project_dir, but absent keeps, and null or only white space clears.
Result<types::Change<std::string>> edited_dir(const json::Json& frame);
// An absolute path naming an existing directory (links followed).
Result<std::string> existing_dir(const std::string& text);
// A profile-style id under `key`: absent or null gives none.
Result<std::optional<std::string>> optional_profile_id(const json::Json& frame, std::string_view key);

// ---- handlers ----

boost::asio::awaitable<void> install(Ctx ctx, outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> uninstall(Ctx ctx, outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> edit(Ctx ctx, outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> enable(Ctx ctx, outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> update(Ctx ctx, outbox::Sender sender, json::Json frame);
boost::asio::awaitable<void> catalog(Ctx ctx, outbox::Sender sender, json::Json frame);

}  // namespace reda_vovu_zira::ws::acp::manage
