// Typed reads of configuration values for the MCP records: the value found is
// described in "invalid type: {found}, expected {what}" messages, and every
// error goes through the caller's report so it can quote the source.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "mcp/protected_browser.hpp"
#include "result.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::mcp::read {

// How a TOML value is named in a message: `string "x"`, "integer `5`", "a table".
std::string describe(const toml::Value& v);
// How a JSON value is named: `string "x"`, "integer `5`", "a map", "null".
std::string describe(const json::Json& v);

class TomlReader {
 public:
  explicit TomlReader(const Report& report) : report_(report) {}

  Error at(toml::Span span, std::string_view message) const;
  Error wrong_type(const toml::Value& v, std::string_view expected) const;

  Result<std::string> text(const toml::Value& v) const;
  Result<bool> flag(const toml::Value& v) const;
  Result<std::vector<std::string>> texts(const toml::Value& v) const;
  Result<std::map<std::string, std::string>> text_map(const toml::Value& v) const;

 private:
  const Report& report_;
};

Result<std::string> json_text(const json::Json& v);
Result<bool> json_flag(const json::Json& v);
Result<std::vector<std::string>> json_texts(const json::Json& v);

}  // namespace reda_vovu_zira::mcp::read
