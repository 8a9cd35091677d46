/*
 * Converts a session's configuration between its struct form and JSON. `to_json` always writes
 * both keys, using null for an absent part. `from_json` reads either form through the record
 * reader, and `parse` reads text first and then hands the value to `from_json`.
 */
#include "acp/session/config.hpp"

#include <array>

#include "acp/record/reader.hpp"

namespace reda_vovu_zira::acp::session {

namespace reader = record::reader;

namespace {

std::optional<json::Json> some_value(const json::Json* v) {
  // A key that is missing or holds null both come out as absent, so a config written by `to_json`
  // with nulls reads back equal.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace

json::Json SessionConfig::to_json() const {
  json::Json out = json::Json::object();
  out["config_options"] = config_options ? *config_options : json::Json(nullptr);
  out["modes"] = modes ? *modes : json::Json(nullptr);
  return out;
}

Result<SessionConfig> SessionConfig::from_json(const json::Json& v) {
  static constexpr std::array<reader::Field, 2> kFields{
      reader::Field{.name = "config_options", .required = false},
      reader::Field{.name = "modes", .required = false},
  };
  // Only a wrong-length array is caught here, e.g. a 3-element array; every other shape is judged
  // by `Members::of`.
  if (v.is_array() && v.size() != 2)
    return fail("invalid length {}, expected struct SessionConfig with 2 elements", v.size());
  auto members = reader::Members::of(v, kFields, "struct SessionConfig");
  if (!members.ok()) return std::move(members).take_error();
  SessionConfig out;
  // Members are indexed in `kFields` order: 0 is config options, 1 is modes.
  out.config_options = some_value((*members)[0]);
  out.modes = some_value((*members)[1]);
  return out;
}

Result<SessionConfig> SessionConfig::parse(std::string_view text) {
  auto v = reader::parse(text);
  if (!v.ok()) return std::move(v).take_error();
  return from_json(*v);
}

}  // namespace reda_vovu_zira::acp::session
