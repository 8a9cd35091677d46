// Typed reads of the secret records' keys from a JSON object, with refusals
// that name the offending key or value ("missing field `x`", "unknown field
// `x`, expected one of ...", "invalid type: integer `5`, expected a string").
// TOML tables are read through the same code after a lossless conversion.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"
#include "toml/value.hpp"

namespace reda_vovu_zira::secrets::reader {

using json::Json;

// A TOML value as JSON: tables become objects (key order kept), arrays
// arrays; a date-time becomes a marker object that every typed read refuses.
Json from_toml(const toml::Value& v);

// How a value is named in a refusal: "string \"x\"", "integer `5`", "a map".
std::string found(const Json& v);
Error wrong_type(const Json& v, std::string_view expected);
Error missing(std::string_view key);

// Refuses the first key not in `allowed`.
Status only_keys(const Json& obj, std::initializer_list<std::string_view> allowed);

// The object itself, or the refusal of another type.
Status object(const Json& v, std::string_view what);

Result<std::optional<std::string>> text(const Json& obj, std::string_view key);
Result<std::string> required_text(const Json& obj, std::string_view key);
Result<std::optional<bool>> flag(const Json& obj, std::string_view key);
Result<std::optional<std::vector<std::string>>> texts(const Json& obj, std::string_view key);
Result<std::vector<std::string>> required_texts(const Json& obj, std::string_view key);

// Plain value reads, for array forms.
Result<std::string> as_text(const Json& v);
Result<bool> as_flag(const Json& v);
Result<std::vector<std::string>> as_texts(const Json& v);

}  // namespace reda_vovu_zira::secrets::reader
