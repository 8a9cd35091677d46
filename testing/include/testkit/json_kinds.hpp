// A JSON value's text with the kind of each of its values after it, for
// comparing two readings of one text: 1, 1.0 and -1 compare equal as JSON
// values of different kinds, and their texts alone do not tell an unsigned
// from a signed integer. Header-only, for the tests and the fuzz targets.
#pragma once

#include <string>
#include <vector>

#include "json.hpp"

namespace testkit {

inline std::string typed_text(const reda_vovu_zira::json::Json& v) {
  using Json = reda_vovu_zira::json::Json;
  std::string out = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::vector<const Json*> stack{&v};
  while (!stack.empty()) {
    const Json* j = stack.back();
    stack.pop_back();
    out += static_cast<char>('0' + static_cast<int>(j->type()));
    if (j->is_structured())
      for (const auto& item : *j) stack.push_back(&item);
  }
  return out;
}

}  // namespace testkit
