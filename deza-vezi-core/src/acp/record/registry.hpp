// The process-wide registry of open conversation records: one record per
// record directory, shared by every caller of the process, at most 32.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "acp/record/records.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::record {

inline constexpr std::size_t kMaxStores = 32;

// The record of `dir` (the profile directory's `acp-turns`): the one already
// open in this process for the same path (compared component by component),
// or a newly opened one. Fails with the journal's text, or with
// "acp_record_capacity: too many profiles" when 32 records are open.
Result<std::shared_ptr<Records>> shared(const std::filesystem::path& dir);

}  // namespace reda_vovu_zira::acp::record
