// Strict reading of the records kept in the conversation record's state file
// and in usage accounts: duplicate keys refused, unknown keys skipped, records
// read from their object form or their positional (array) form, integers kept
// apart from fractions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace reda_vovu_zira::acp::record::reader {

using json::Json;

// Parses one JSON text (only whitespace may follow the value). A key given
// twice in any object fails with "duplicate field `{key}`"; nesting deeper
// than json::kMaxDepth fails with "nesting deeper than 128 levels at ...".
Result<Json> parse(std::string_view text);

// How a value is named in a type error: "string \"x\"", "integer `5`", "map", ...
std::string unexpected(const Json& v);
// "invalid type: {unexpected}, expected {expected}"
Error invalid_type(const Json& v, std::string_view expected);

// One member of a record: its key, an optional second key accepted in its
// place when reading, and whether a missing member is an error.
// In the positional form a missing trailing element takes the member's
// default, unless the member is required or `array_required` is set.
struct Field {
  std::string_view name;
  bool required = true;
  std::string_view alias = {};
  bool array_required = false;
};

// The members of one record, looked up by position in the record's field list.
class Members {
 public:
  // Reads `v` as the record named `expecting` (e.g. "struct Entry"). Fails on a
  // value that is neither an object nor an array, a field given twice (also
  // through its alias), a missing required field, or an array of the wrong length.
  static Result<Members> of(const Json& v, std::span<const Field> fields, std::string_view expecting);

  // The value of field `i`, or null when it is absent.
  const Json* operator[](std::size_t i) const { return values_[i]; }
  // The value of field `i` when present and not JSON null.
  const Json* some(std::size_t i) const {
    const Json* v = values_[i];
    return v != nullptr && !v->is_null() ? v : nullptr;
  }

 private:
  std::vector<const Json*> values_;
};

Result<std::string> string(const Json& v);
Result<std::uint64_t> u64(const Json& v);
Result<std::uint32_t> u32(const Json& v);
Result<bool> boolean(const Json& v);

// Equality as the written text sees it: members in the same order, integers
// equal by value, fractions never equal to integers (5 and 5.0 differ).
bool identical(const Json& a, const Json& b);

}  // namespace reda_vovu_zira::acp::record::reader
