// Stopping and retiring generations. A generation that leaves the
// running-agent table moves into its agent's failure record as a retiring
// generation and stays there until its process group is confirmed gone; only
// then does the record go, stay, or make room for the next start. No table
// lock is held while a stop is awaited.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "acp/reconcile/tables.hpp"

namespace reda_vovu_zira::acp::reconcile::stop {

// Stops the generation (once, however many callers) and, when the record
// under `id` is about this generation, acts on the verdict: on success its
// retirement is taken out and its action applied (Remove drops the record);
// on failure the text becomes the retirement's cleanup error. True when the
// retirement is confirmed.
boost::asio::awaitable<bool> settle_stop(std::string id, AgentPtr agent);

// The record of a generation being stopped: "ACP agent stopping", `stopping`
// set, the generation retiring with `after`.
Failed stopping_record(const AgentPtr& agent, AfterStop after);

// Stops what runs under `id` for the configuration: without a reason the
// record goes once nothing is left to retire (removed or disabled agents);
// with one the record keeps the reason (`from_config` set). A pending
// retirement is re-targeted and settled. False when a retirement failed.
boost::asio::awaitable<bool> stop_configured(std::string id, std::optional<std::string> reason);

// Records a generation whose process or connection died (when it is still
// the registered one): the crash counted, a restart scheduled below the
// failure limit; then stops it either way.
boost::asio::awaitable<void> forget(std::string id, AgentPtr agent, std::string detail);

// Moves the generation running under `id` into a stopping record with
// `after` and settles it; gives the generation it stopped, if any.
boost::asio::awaitable<std::optional<AgentPtr>> stop_running(std::string id, AfterStop after);

}  // namespace reda_vovu_zira::acp::reconcile::stop

namespace reda_vovu_zira::acp::reconcile {

// Stops every agent: both tables emptied, every running generation and every
// retiring one (also beside a running generation of the same id) settled one
// after another under the reconcile lock. Only the stopping records of
// retirements that could not be confirmed stay behind.
boost::asio::awaitable<void> shutdown_all();

}  // namespace reda_vovu_zira::acp::reconcile
