// Repeated `--env KEY=VALUE` arguments as a map ordered by key, or as the
// inline table an entry of config.toml stores them in.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "result.hpp"
#include "toml/value.hpp"

namespace deza_vezi::edit {

// Splits each argument at its first "="; a later key replaces an earlier one.
// An argument without "=" fails the call: "--env must be K=V, got '{arg}'".
reda_vovu_zira::Result<std::map<std::string, std::string>> parse_env(const std::vector<std::string>& args);

// parse_env as an inline table of strings, keys in ascending byte order.
reda_vovu_zira::Result<reda_vovu_zira::toml::Value> env_table(const std::vector<std::string>& args);

}  // namespace deza_vezi::edit
