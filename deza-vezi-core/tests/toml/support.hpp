// Shared helpers of the TOML tests: the fixture folder, Python's tomllib as
// the reference reader, and a comparison of our values with its output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "toml/value.hpp"

namespace toml_test {

std::filesystem::path fixtures();

// A python3 that has tomllib (3.11+), or none.
std::optional<std::string> python_with_tomllib();

// Runs tomllib over the files in one process; one result per file:
// {"ok":true,"value":<tagged>} or {"ok":false,"error":"..."}.
std::vector<reda_vovu_zira::json::Json> tomllib_read(const std::string& python,
                                                     const std::vector<std::filesystem::path>& files);

// The first difference between our value and tomllib's tagged value, or none.
std::optional<std::string> difference(const reda_vovu_zira::toml::Value& ours, const reda_vovu_zira::json::Json& theirs,
                                      const std::string& where = "");

// Every file of a fixture sub-folder with the given extension, sorted.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir, const std::string& ext = ".toml");

}  // namespace toml_test
