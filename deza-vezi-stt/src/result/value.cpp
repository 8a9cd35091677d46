/*
 * Builds the ordered JSON value of a result record with the same keys and omissions as the text
 * form. Language and duration become null when absent, speaker and words are left out when missing
 * or empty, and speakers appears only when set. Every float passes through number, so a value that
 * is not finite becomes null instead of an invalid JSON number.
 */
#include "result/value.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace deza_vezi_stt::result {
namespace {

using Json = nlohmann::ordered_json;

// NaN and the infinities become null; a finite float is widened to double unchanged.
Json number(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

}  // namespace

Json to_value(const Segment& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["start"] = number(s.start);
  o["end"] = number(s.end);
  o["text"] = s.text;
  if (s.speaker) o["speaker"] = *s.speaker;
  if (!s.words.empty()) {
    Json words = Json::array();
    for (const Word& w : s.words) {
      Json wo = Json::object();
      wo["text"] = w.text;
      wo["start"] = number(w.start);
      wo["end"] = number(w.end);
      words.push_back(std::move(wo));
    }
    o["words"] = std::move(words);
  }
  return o;
}

// The key order is fixed by insertion, because ordered_json keeps the order in which keys are
// assigned.
Json to_value(const VerboseJson& v) {
  Json o = Json::object();
  o["text"] = v.text;
  o["language"] = v.language ? Json(*v.language) : Json(nullptr);
  o["duration"] = v.duration ? number(*v.duration) : Json(nullptr);
  Json segs = Json::array();
  for (const Segment& s : v.segments) segs.push_back(to_value(s));
  o["segments"] = std::move(segs);
  if (v.speakers) {
    Json sp = Json::array();
    for (const std::string& l : *v.speakers) sp.push_back(l);
    o["speakers"] = std::move(sp);
  }
  return o;
}

}  // namespace deza_vezi_stt::result
