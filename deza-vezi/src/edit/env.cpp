/*
 * Turns `--env` arguments into a key-to-value map and into a TOML table of strings.
 */
#include "edit/env.hpp"

namespace deza_vezi::edit {

reda_vovu_zira::Result<std::map<std::string, std::string>> parse_env(const std::vector<std::string>& args) {
  std::map<std::string, std::string> env;
  for (const std::string& arg : args) {
    // Only the first "=" splits, so "A=b=c" gives key "A" and value "b=c", and "=x" gives an empty
    // key.
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return reda_vovu_zira::fail("--env must be K=V, got '{}'", arg);
    // insert_or_assign: "K=1" then "K=2" leaves "2".
    env.insert_or_assign(arg.substr(0, eq), arg.substr(eq + 1));
  }
  return env;
}

reda_vovu_zira::Result<reda_vovu_zira::toml::Value> env_table(const std::vector<std::string>& args) {
  DV_TRY_ASSIGN(auto env, parse_env(args));
  reda_vovu_zira::toml::Value table = reda_vovu_zira::toml::Value::table();
  // std::map iterates in key order, which gives the table its ascending keys.
  for (auto& [k, v] : env) table.set(k, reda_vovu_zira::toml::Value(v));
  return table;
}

}  // namespace deza_vezi::edit
