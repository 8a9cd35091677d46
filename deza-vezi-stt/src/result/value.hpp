// The result record as a JSON value tree, for frames: each 32-bit float is
// widened to 64 bits (1.2 becomes 1.2000000476837158 when written), a value
// that is not finite becomes null, keys keep the record's order.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "result/record.hpp"

namespace deza_vezi_stt::result {

nlohmann::ordered_json to_value(const Segment& s);
nlohmann::ordered_json to_value(const VerboseJson& v);

}  // namespace deza_vezi_stt::result
